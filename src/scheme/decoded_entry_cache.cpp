/*
 * Implements a byte-bounded LRU cache and a reader over shared bytes. A list ordered most recent
 * first holds the items, and a map gives each key's list position. Find moves a hit to the front,
 * and Insert evicts from the back until the new bytes fit the budget. One mutex guards the list,
 * the map and the byte count.
 */
#include "scheme/decoded_entry_cache.h"

#include <algorithm>
#include <cstring>

namespace kestrune {

size_t SharedBytesBodyReader::Read(std::span<char> buffer) {
  // At the end of the bytes the count is 0, so Read then returns 0.
  const size_t count = std::min(buffer.size(), bytes_->size() - position_);
  std::memcpy(buffer.data(), bytes_->data() + position_, count);
  position_ += count;
  return count;
}

uint64_t SharedBytesBodyReader::Skip(uint64_t count) {
  const uint64_t passed = std::min<uint64_t>(count, bytes_->size() - position_);
  position_ += passed;
  return passed;
}

std::shared_ptr<const std::string> DecodedEntryCache::Find(const void* key) {
  std::lock_guard lock(mutex_);
  const auto found = by_key_.find(key);
  if (found == by_key_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->bytes;
}

void DecodedEntryCache::Insert(const void* key, std::shared_ptr<const std::string> bytes) {
  if (!bytes || !Accepts(bytes->size())) return;
  std::lock_guard lock(mutex_);
  if (by_key_.contains(key)) return;
  // Example: budget 100, held 80 and a new 30-byte entry evicts the oldest items until held is at
  // most 70.
  while (!recent_.empty() && held_ + bytes->size() > budget_) {
    held_ -= recent_.back().bytes->size();
    by_key_.erase(recent_.back().key);
    recent_.pop_back();
  }
  held_ += bytes->size();
  recent_.push_front({key, std::move(bytes)});
  by_key_.emplace(key, recent_.begin());
}

size_t DecodedEntryCache::bytes_held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace kestrune
