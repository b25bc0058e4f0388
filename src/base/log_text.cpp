/*
 * Escapes outside text for one log line by walking it byte by byte. Printable bytes pass through
 * unchanged, including every byte of a UTF-8 sequence.
 */
#include "base/log_text.h"

#include <cstdint>

namespace kestrune {

std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // The high nibble comes first, then the low one: byte 0x1B becomes \x1B.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace kestrune
