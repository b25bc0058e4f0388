/*
 * Decodes the fixed-size header at the front of a descrambled package block into a PackageHeader.
 * The block is first copied into a zero-filled buffer of kPackageHeaderSize bytes, so a short
 * input reads as zeros. The fields are then taken in order through a ByteReader.
 */
#include "package/package_header.h"

#include <algorithm>

#include "base/byte_reader.h"

namespace kestrune {
namespace {

// A length byte and up to capacity 8-bit characters, in a field of capacity + 1 bytes.
std::string ReadShortString(ByteReader& reader, size_t capacity) {
  // The field is always consumed whole: a length byte of 200 with capacity 15 reads 15 characters
  // and skips 0.
  const size_t length = std::min<size_t>(reader.ReadU8(), capacity);
  std::string text = reader.ReadString(length);
  reader.Skip(capacity - length);
  return text;
}

}  // namespace

PackageHeader ParsePackageHeader(std::string_view descrambled_block) {
  std::string bytes(kPackageHeaderSize, '\0');
  std::copy_n(descrambled_block.begin(), std::min(descrambled_block.size(), kPackageHeaderSize), bytes.begin());
  ByteReader reader(bytes);
  PackageHeader header;
  // The raw byte is kept even when it exceeds 15, so HasValidSignature sees the uncut length.
  // Layout: 16 + 4 + 4 + 1 + 62 + 35 = 122 bytes.
  header.SignatureLength = bytes[0];
  header.Signature = ReadShortString(reader, 15);
  header.IVLow = reader.ReadU32();
  header.IVHigh = reader.ReadU32();
  reader.Skip(1);
  header.ArchiveKey = ReadShortString(reader, 61);
  header.StringKey = ReadShortString(reader, 34);
  return header;
}

}  // namespace kestrune
