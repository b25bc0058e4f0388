/*
 * Reads a stored entry by position through the reader's own read state, so each Read continues
 * where the last one ended; Skip only moves that position.
 */
#include "scheme/stored_entry_body.h"

#include <algorithm>

namespace kestrune {

uint64_t StoredEntrySchemeBody::Size() const {
  // A negative recorded size counts as an empty body.
  return static_cast<uint64_t>(std::max<int64_t>(entry_.OriginalSize, 0));
}

size_t StoredEntrySchemeBody::Read(std::span<char> buffer) {
  const size_t got =
      reader_.ReadStored(entry_, position_, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(), &state_);
  position_ += got;
  return got;
}

uint64_t StoredEntrySchemeBody::Skip(uint64_t count) {
  const uint64_t passed = std::min(count, Size() - position_);
  position_ += passed;
  return passed;
}

}  // namespace kestrune
