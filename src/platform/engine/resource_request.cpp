// Header lookup, the in-memory body and the one-shot completion of the request path.
#include "platform/engine/resource_request.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace kestrune::engine {

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (EqualsIgnoreAsciiCase(header.name, name)) return header.value;
  }
  return std::nullopt;
}

size_t MemoryBodyReader::Read(std::span<uint8_t> buffer) {
  size_t count = std::min(buffer.size(), bytes_.size() - position_);
  if (count > 0) std::memcpy(buffer.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

uint64_t MemoryBodyReader::Skip(uint64_t count) {
  uint64_t passed = std::min<uint64_t>(count, bytes_.size() - position_);
  position_ += static_cast<size_t>(passed);
  return passed;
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
