/*
 * Produces protected texts: ProtectText pads the plain text to a multiple of 8 bytes, enciphers it
 * in place under the string key with both IV words zero, and hands the result to Base64Encode,
 * which writes standard Base64 with '=' padding.
 */
#include "package_writer/protected_text.h"

#include "package/cipher_modes.h"

namespace kestrune::package_writer {

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of up to three bytes is packed into 24 bits with zero fill, then count + 1
  // characters are emitted and the rest of the four are '='. Example: the single byte 0x4D gives
  // 0x4D0000, which becomes "TQ==".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = (group << 8) | (k < count ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out.push_back(k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

std::string ProtectText(std::string_view plain, std::string_view string_key) {
  std::string padded(plain);
  // The pad is always 1..8 bytes, each holding the pad length: 5 bytes get three bytes of 3, and
  // an empty text or one of 8 bytes gets a full block of eight 8s.
  const size_t pad = 8 - padded.size() % 8;
  padded.append(pad, static_cast<char>(pad));
  EncryptBuffer(padded.data(), padded.size(), string_key, 0, 0);
  return Base64Encode(padded);
}

}  // namespace kestrune::package_writer
