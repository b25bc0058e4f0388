// Header lookup and the one-shot completion of the request path.
#include "platform/engine/resource_request.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "platform/engine/web_extension/page_origin.h"

namespace kestrune::engine {

namespace {

struct OwnRedirect {
  std::string url;
  std::chrono::steady_clock::time_point at;
};
// The redirect's navigation follows its answer at once; an older note (the navigation never came)
// is not kept for a later one that happens to match.
constexpr auto kOwnRedirectLifetime = std::chrono::seconds(10);
constexpr size_t kMaxOwnRedirects = 16;

std::mutex& OwnRedirectsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::deque<OwnRedirect>& OwnRedirects() {
  static std::deque<OwnRedirect> notes;
  return notes;
}

void NoteOwnRedirect(const ResourceResponse& response) {
  if (response.status < 300 || response.status > 399) return;
  const std::optional<std::string> location = FindHeader(response.headers, "Location");
  if (!location || !IsShellLinkScheme(*location)) return;
  std::lock_guard lock(OwnRedirectsMutex());
  auto& notes = OwnRedirects();
  if (notes.size() >= kMaxOwnRedirects) notes.pop_front();
  notes.push_back({*location, std::chrono::steady_clock::now()});
}

}  // namespace

bool TakeOwnRedirect(const std::string& url) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(OwnRedirectsMutex());
  auto& notes = OwnRedirects();
  for (auto it = notes.begin(); it != notes.end(); ++it) {
    if (now - it->at > kOwnRedirectLifetime || !EqualsIgnoreAsciiCase(it->url, url)) continue;
    notes.erase(it);
    return true;
  }
  return false;
}

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (EqualsIgnoreAsciiCase(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::shared_ptr<ResourceCompletion> ResourceCompletion::Create(Deliver deliver) {
  return std::shared_ptr<ResourceCompletion>(new ResourceCompletion(std::move(deliver)));
}

ResourceCompletion::~ResourceCompletion() {
  if (outcome_ == Outcome::kPending && deliver_) deliver_(std::nullopt);
}

bool ResourceCompletion::Claim(Outcome outcome) {
  std::lock_guard lock(mutex_);
  if (outcome_ != Outcome::kPending) return false;
  outcome_ = outcome;
  return true;
}

void ResourceCompletion::Continue(ResourceResponse response) {
  if (!Claim(Outcome::kContinued)) return;
  NoteOwnRedirect(response);
  if (deliver_) deliver_(std::move(response));
}

void ResourceCompletion::Cancel() {
  if (!Claim(Outcome::kCancelled)) return;
  if (deliver_) deliver_(std::nullopt);
}

ResourceCompletion::Outcome ResourceCompletion::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

}  // namespace kestrune::engine
