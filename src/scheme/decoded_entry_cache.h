// A cache of decoded site-archive entries bounded in bytes, so a hot page is answered from
// memory without reading or decoding the archive again. The least recently used entries go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "scheme/scheme_request.h"

namespace kestrune {

// An answer body over bytes that others may share; reading never copies them beyond the buffer.
class SharedBytesBodyReader final : public engine::BodyReader {
 public:
  explicit SharedBytesBodyReader(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  size_t Read(std::span<char> buffer) override;
  uint64_t Skip(uint64_t count) override;
  std::optional<uint64_t> Size() const override { return bytes_->size(); }
  bool InMemory() const override { return true; }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t position_ = 0;
};

class DecodedEntryCache {
 public:
  // Entries above `largest_entry` bytes are never kept; the kept bytes never exceed `budget`.
  DecodedEntryCache(size_t budget, size_t largest_entry) : budget_(budget), largest_entry_(largest_entry) {}

  // Keys are stable identities of entries (the reader's records), never dereferenced here.
  std::shared_ptr<const std::string> Find(const void* key);
  // Keeps `bytes` under `key` when they fit the bounds; an existing entry stays as it is.
  void Insert(const void* key, std::shared_ptr<const std::string> bytes);
  bool Accepts(uint64_t size) const { return size <= largest_entry_ && size <= budget_; }
  size_t bytes_held() const;

 private:
  struct Item {
    const void* key;
    std::shared_ptr<const std::string> bytes;
  };
  const size_t budget_;
  const size_t largest_entry_;
  mutable std::mutex mutex_;
  std::list<Item> recent_;  // most recently used first
  std::unordered_map<const void*, std::list<Item>::iterator> by_key_;
  size_t held_ = 0;
};

}  // namespace kestrune
