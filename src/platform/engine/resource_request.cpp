// Header lookup and the one-shot completion of the request path.
#include "platform/engine/resource_request.h"

#include "base/text.h"

namespace kestrune::engine {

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
