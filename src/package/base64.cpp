/*
 * Decodes Base64 by shifting six bits per character into an accumulator and emitting a byte
 * whenever it holds eight or more. The lookup maps the RFC 4648 alphabet and returns -1 for
 * anything else, which ends decoding.
 */
#include "package/base64.h"

#include <cstdint>

namespace kestrune {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // The pad "=" lands here too, which is how padding stops decoding.
  return -1;
}

}  // namespace

std::string Base64DecodeBuffer(const char* buffer, size_t length) {
  std::string out;
  if (length == 0 || length % 4 != 0) return out;
  out.reserve(length / 4 * 3);
  uint32_t bits = 0;
  int bit_count = 0;
  for (size_t i = 0; i < length; ++i) {
    const int value = Base64Value(buffer[i]);
    if (value < 0) break;
    // Only the low bits still pending matter; the mask below discards older ones.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      // For example, "QQ" is 16 and 16: twelve bits, and bits >> 4 gives the byte 0x41, with four
      // bits left over.
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return out;
}

std::string Base64Decode(std::string_view text) { return Base64DecodeBuffer(text.data(), text.size()); }

}  // namespace kestrune
