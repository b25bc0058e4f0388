#include "package/protected_string.h"

#include "base/text.h"
#include "package/base64.h"
#include "package/cipher_modes.h"

namespace kestrune {
namespace {

// The value reaches us as UTF-8; the Base64 text is read as 8-bit characters, one byte per
// character, so a non-Latin-1 character still counts once towards the group length.
std::string ToEightBit(std::string_view text) {
  std::string out;
  for (char16_t unit : Utf8ToUtf16(text)) {
    if (unit >= 0xDC00 && unit <= 0xDFFF) continue;  // second half of a pair: one character
    out.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
  }
  return out;
}

}  // namespace

std::string DecipherProtectedString(std::string_view text, std::string_view string_key) {
  if (string_key.empty()) return {};
  std::string bytes = Base64Decode(ToEightBit(text));
  DecryptString(bytes, string_key, 0, 0);
  if (!IsValidUtf8(bytes)) return {};
  return bytes;
}

}  // namespace kestrune
