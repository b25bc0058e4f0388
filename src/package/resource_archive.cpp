// Unpacking of resource archives.
#include "package/resource_archive.h"

#include <zlib.h>

#include <cstring>

#include "base/byte_reader.h"
#include "package/archive_errors.h"
#include "package/brotli_decode.h"

namespace kestrune {
namespace {

// A non-owning view of bytes already in memory.
class ViewSource final : public os::RandomAccessSource {
 public:
  explicit ViewSource(std::string_view bytes) : bytes_(bytes) {}
  size_t ReadAt(uint64_t offset, void* buffer, size_t count) const override {
    if (offset >= bytes_.size()) return 0;
    const size_t take = std::min<size_t>(count, bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, bytes_.data() + offset, take);
    return take;
  }
  uint64_t Size() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// Passes the bytes on and keeps a running CRC-32 of them.
class ChecksumTarget final : public ExtractTarget {
 public:
  explicit ChecksumTarget(ExtractTarget& target) : target_(target) {}
  void Write(const uint8_t* data, size_t size) override {
    crc_ = static_cast<uint32_t>(crc32_z(crc_, data, size));
    target_.Write(data, size);
  }
  uint32_t crc() const { return crc_; }

 private:
  ExtractTarget& target_;
  uint32_t crc_ = static_cast<uint32_t>(crc32_z(0, nullptr, 0));
};

}  // namespace

bool UnpackResourceArchive(std::string_view resource, ExtractTarget& dest, ResourceArchiveInfo* info) {
  if (resource.size() < kResourceArchiveHeaderSize) throw FormatError(kStreamReadError);
  ByteReader header(resource.substr(0, kResourceArchiveHeaderSize));
  header.Skip(4);  // signature: the writer's choice, not read
  ResourceArchiveInfo fields;
  fields.checksum = header.ReadU32();
  fields.stored_size = header.ReadI64();
  fields.unpacked_size = header.ReadI64();

  ViewSource source(resource);
  SourceCursor body(source, kResourceArchiveHeaderSize, resource.size());
  ChecksumTarget checked(dest);
  // A few hundred bytes of brotli can unpack to gigabytes: the recorded size is all there may be.
  if (fields.unpacked_size < 0) throw EBrotliDecompressionError("the resource records a negative size");
  BrotliDecodeX86(body, checked, ArchiveKey{}, fields.unpacked_size);
  fields.actual_checksum = checked.crc();
  dest.Rewind();
  if (info) *info = fields;
  return true;
}

}  // namespace kestrune
