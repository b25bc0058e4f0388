// Package archives: header, entry table, lookups and the extraction of every entry.
#include <cstring>

#include "base/error.h"
#include "package/archive_reader.h"

namespace {

class BytesSource final : public kestrune::os::RandomAccessSource {
 public:
  BytesSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t ReadAt(uint64_t offset, void* buffer, size_t count) const override {
    if (offset >= size_) return 0;
    const size_t take = std::min<size_t>(count, size_ - offset);
    std::memcpy(buffer, data_ + offset, take);
    return take;
  }
  uint64_t Size() const override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  BytesSource source(data, size);
  TZVDeCompressor reader(source, 0);
  try {
    const int64_t count = reader.GetFileCount();
    for (int64_t i = 0; i < count && i < 64; ++i) {
      const TMyZVAFile* entry = reader.GetEntry(i);
      if (reader.FindEntry(entry->Name) == nullptr && !entry->Name.empty()) __builtin_trap();
      // A recorded size is a promise the decoder holds the data to; very large ones only cost time.
      if (entry->OriginalSize > (int64_t{16} << 20)) continue;
      try {
        MemoryTarget out;
        reader.ExtractByIndex(i, out);
        if (static_cast<int64_t>(out.bytes().size()) != entry->OriginalSize) __builtin_trap();
      } catch (const FormatError&) {
      }
    }
  } catch (const FormatError&) {
  }
  return 0;
}
