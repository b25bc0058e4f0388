// Forward reading of an archive's bytes from a random-access source, bounded by the archive's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/os/files/random_access_file.h"

namespace kestrune {

class SourceCursor {
 public:
  SourceCursor(const os::RandomAccessSource& source, uint64_t position, uint64_t end)
      : source_(source), position_(position), end_(end) {}

  // Reads up to `count` bytes; fewer (possibly 0) only at the end.
  size_t Read(void* buffer, size_t count) {
    if (position_ >= end_) return 0;
    const uint64_t left = end_ - position_;
    const size_t want = count < left ? count : static_cast<size_t>(left);
    const size_t got = source_.ReadAt(position_, buffer, want);
    position_ += got;
    return got;
  }
  uint64_t position() const { return position_; }

 private:
  const os::RandomAccessSource& source_;
  uint64_t position_;
  uint64_t end_;
};

// The Blowfish key and initialisation vector of a keyed archive; an empty key: not enciphered.
struct ArchiveKey {
  std::string key;
  uint32_t iv_low = 0;
  uint32_t iv_high = 0;
  bool empty() const { return key.empty(); }
  // Every copy of a key clears its bytes when it goes.
  ~ArchiveKey() {
    volatile char* bytes = key.data();
    for (size_t i = 0; i < key.size(); ++i) bytes[i] = 0;
  }
};

}  // namespace kestrune
