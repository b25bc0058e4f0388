// MD5 message digests (RFC 1321) of buffers, 8-bit and UTF-16 texts, streams and files, and
// their text form. The bit count is 64 bits wide, so inputs of any length digest correctly.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace kestrune {

using Md5Digest = std::array<uint8_t, 16>;

struct Md5Context {
  uint32_t state[4];
  uint64_t bit_count;
  uint8_t buffer[64];
};

void MD5Init(Md5Context& context);
void MD5Update(Md5Context& context, const uint8_t* bytes, size_t count);
// Pads, appends the length and gives the digest; the context is wiped.
Md5Digest MD5Final(Md5Context& context);

Md5Digest MD5OfBuffer(const void* bytes, size_t count);
Md5Digest MD5OfAnsi(std::string_view bytes);
// The UTF-16LE bytes of the text, two per code unit.
Md5Digest MD5OfUnicode(std::u16string_view text);
// The stream's content from its start, read in blocks of 4,096 bytes; the position is set back
// afterwards, also when a read fails.
Md5Digest MD5OfStream(std::istream& stream);
// Throws Error naming the file when it cannot be opened or read.
Md5Digest MD5OfFile(const std::string& path);
// 32 upper-case hexadecimal digits.
std::string MD5DigestToHex(const Md5Digest& digest);

}  // namespace kestrune
