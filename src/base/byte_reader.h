// Bounds-checked little-endian reading of a byte buffer that came from outside.
// Every read checks the length against what remains and throws FormatError otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune {

// Holds a borrowed pointer, a size and a read position. Every read goes through Require, which
// throws FormatError before the position moves, so a failed read leaves the position where it was.
class ByteReader {
 public:
  ByteReader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  explicit ByteReader(std::span<const uint8_t> bytes) : ByteReader(bytes.data(), bytes.size()) {}
  explicit ByteReader(std::string_view bytes) : ByteReader(bytes.data(), bytes.size()) {}
  // The reader keeps a pointer into the bytes: a temporary string would leave it dangling.
  explicit ByteReader(std::string&&) = delete;

  size_t size() const { return size_; }
  size_t position() const { return position_; }
  // This never wraps, because Seek and every read keep position_ at most size_.
  size_t remaining() const { return size_ - position_; }
  bool AtEnd() const { return position_ == size_; }
  bool CanRead(size_t count) const { return count <= remaining(); }

  void Seek(size_t position) {
    // The message reports how far past the end the seek went: seeking to 12 in a 10-byte buffer
    // reports 2 more bytes.
    if (position > size_) Fail("seek", position - size_);
    position_ = position;
  }
  void Skip(size_t count) {
    Require(count, "skip");
    position_ += count;
  }

  uint8_t ReadU8() { return static_cast<uint8_t>(ReadLittleEndian(1, "8-bit value")); }
  uint16_t ReadU16() { return static_cast<uint16_t>(ReadLittleEndian(2, "16-bit value")); }
  uint32_t ReadU32() { return static_cast<uint32_t>(ReadLittleEndian(4, "32-bit value")); }
  uint64_t ReadU64() { return ReadLittleEndian(8, "64-bit value"); }
  // The unsigned bits are reinterpreted as two's complement, so the bytes FF FF FF FF give -1.
  int32_t ReadI32() { return static_cast<int32_t>(ReadU32()); }
  int64_t ReadI64() { return static_cast<int64_t>(ReadU64()); }

  std::span<const uint8_t> ReadBytes(size_t count) {
    Require(count, "bytes");
    // The span points into the caller's buffer and copies nothing, so it is valid only while that
    // buffer is.
    std::span<const uint8_t> result(data_ + position_, count);
    position_ += count;
    return result;
  }
  std::string ReadString(size_t count) {
    auto bytes = ReadBytes(count);
    // Unlike ReadBytes, the result owns a copy and so outlives the buffer.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

 private:
  void Require(size_t count, const char* what) const {
    // count - remaining() is computed only when count exceeds remaining, so it cannot wrap:
    // reading 4 with 1 left reports 3 missing.
    if (!CanRead(count)) Fail(what, count - remaining());
  }
  [[noreturn]] void Fail(const char* what, size_t missing) const {
    throw FormatError("truncated data: reading " + std::string(what) + " at offset " + std::to_string(position_) +
                      " needs " + std::to_string(missing) + " more byte(s)");
  }
  uint64_t ReadLittleEndian(size_t width, const char* what) {
    Require(width, what);
    uint64_t value = 0;
    // Byte i lands at bit 8*i, so the bytes 34 12 read with width 2 give 0x1234.
    for (size_t i = 0; i < width; ++i) value |= uint64_t{data_[position_ + i]} << (8 * i);
    position_ += width;
    return value;
  }

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// Appends little-endian values to a byte string; the writing counterpart used by tools and
// by the binary formats the shell writes itself.
class ByteWriter {
 public:
  void WriteU8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void WriteU16(uint16_t v) { WriteLittleEndian(v, 2); }
  void WriteU32(uint32_t v) { WriteLittleEndian(v, 4); }
  void WriteU64(uint64_t v) { WriteLittleEndian(v, 8); }
  void WriteBytes(std::string_view bytes) { bytes_.append(bytes); }
  void WriteBytes(std::span<const uint8_t> bytes) {
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const std::string& bytes() const { return bytes_; }
  // Moves the buffer out and leaves the writer's string in a valid but unspecified state.
  std::string Take() { return std::move(bytes_); }

 private:
  void WriteLittleEndian(uint64_t v, size_t width) {
    // Appends the low `width` bytes lowest first, mirroring ReadLittleEndian: 0x1234 with width 2
    // appends 34, then 12.
    for (size_t i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string bytes_;
};

}  // namespace kestrune
