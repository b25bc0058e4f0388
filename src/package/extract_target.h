// Destinations of an extraction: bytes in memory or a file on disk. A file gives itself its final
// length before the first byte is written, so a large entry does not grow it piece by piece.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace kestrune {

class ExtractTarget {
 public:
  virtual ~ExtractTarget() = default;
  // Called once before the first byte with the entry's decoded size.
  virtual void SetFinalSize(int64_t size) {}
  // Appends bytes; throws kestrune::Error when they cannot be stored.
  virtual void Write(const uint8_t* data, size_t size) = 0;
  // Called after the last byte: the destination is set back to its start.
  virtual void Rewind() {}
};

class MemoryTarget final : public ExtractTarget {
 public:
  // The recorded size is taken at once only after the first MiB has arrived: a damaged entry
  // that claims much and yields little never costs the whole of its claim. Beyond a bound that
  // no damaged size can push it past, it grows.
  void SetFinalSize(int64_t size) override {
    constexpr int64_t kMostReserved = int64_t{16} << 20;
    to_reserve_ = size > 0 ? static_cast<size_t>(std::min(size, kMostReserved)) : 0;
  }
  void Write(const uint8_t* data, size_t size) override {
    constexpr size_t kProvenBeforeReserve = size_t{1} << 20;
    if (to_reserve_ > 0 && bytes_.size() + size > kProvenBeforeReserve) {
      bytes_.reserve(std::max(to_reserve_, bytes_.size() + size));
      to_reserve_ = 0;
    }
    bytes_.append(reinterpret_cast<const char*>(data), size);
  }
  const std::string& bytes() const { return bytes_; }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
  size_t to_reserve_ = 0;
};

// Creates (or replaces) the file at `path` and writes into it from its start.
class FileTarget final : public ExtractTarget {
 public:
  explicit FileTarget(std::string path);
  void SetFinalSize(int64_t size) override;
  void Write(const uint8_t* data, size_t size) override;
  void Rewind() override;
  // Flushes and closes the file; throws when the data could not be written.
  void Close();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::fstream file_;
};

}  // namespace kestrune
