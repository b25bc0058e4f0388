/*
 * Serves a string's bytes from one running position that Read and Skip both move forward.
 */
#include "platform/engine/body_reader.h"

#include <algorithm>
#include <cstring>

namespace kestrune::engine {

size_t MemoryBodyReader::Read(std::span<char> buffer) {
  // With 10 bytes, position 8 and a 4-byte buffer, 2 bytes are copied; at the end the count is 0,
  // which ends the body.
  const size_t count = std::min(buffer.size(), bytes_.size() - position_);
  if (count > 0) std::memcpy(buffer.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

uint64_t MemoryBodyReader::Skip(uint64_t count) {
  const uint64_t passed = std::min<uint64_t>(count, bytes_.size() - position_);
  position_ += static_cast<size_t>(passed);
  return passed;
}

}  // namespace kestrune::engine
