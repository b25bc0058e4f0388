// Random-access reading of a file or a byte buffer by absolute offset. Reads never move a shared
// position, so several threads may read one source at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/os/files/unique_fd.h"

namespace kestrune::os {

// A read-only source of bytes addressed by offset.
class RandomAccessSource {
 public:
  virtual ~RandomAccessSource() = default;
  // Reads up to `count` bytes at `offset`; fewer only at the end of the source. Throws on a
  // system failure.
  virtual size_t ReadAt(uint64_t offset, void* buffer, size_t count) const = 0;
  virtual uint64_t Size() const = 0;
};

// A file opened read-only; every read is a positioned read (pread), so the descriptor has no
// position that callers could share.
class RandomAccessFile final : public RandomAccessSource {
 public:
  // Opens `path` for reading; throws kestrune::Error with the system's message on failure.
  static std::unique_ptr<RandomAccessFile> Open(const std::string& path);

  size_t ReadAt(uint64_t offset, void* buffer, size_t count) const override;
  uint64_t Size() const override;
  const std::string& path() const { return path_; }

 private:
  RandomAccessFile(UniqueFd descriptor, std::string path)
      : descriptor_(std::move(descriptor)), path_(std::move(path)) {}
  UniqueFd descriptor_;
  std::string path_;
};

// The same interface over bytes held in memory (tests, resources already loaded).
class MemorySource final : public RandomAccessSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t ReadAt(uint64_t offset, void* buffer, size_t count) const override;
  uint64_t Size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace kestrune::os
