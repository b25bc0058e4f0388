// The package's buffer cipher: Blowfish in ECB when the 64-bit initialisation vector is zero,
// in counter mode otherwise, plus the text decipher that strips PKCS #5 padding.
// Every call runs the key schedule anew and keeps no state, so any thread may call at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// Transforms the first (length / 8) * 8 bytes of buffer in place; the tail of length % 8 bytes
// is left as it is. With iv 0, enciphers (encrypt) or deciphers each block; otherwise XORs each
// block with the cipher of a big-endian counter that starts at the iv and is incremented before
// each block, restarting on every call. Throws Error when key is empty.
void BlowfishBuffer(void* buffer, size_t length, bool encrypt, uint32_t iv_low, uint32_t iv_high, std::string_view key);

// Enciphers in place; nothing happens when length is 0.
void EncryptBuffer(void* buffer, size_t length, std::string_view key, uint32_t iv_low, uint32_t iv_high);

// Deciphers in place; nothing happens when length is 0. Counter mode runs the cipher forward,
// so for a non-zero iv this gives the same result as EncryptBuffer.
void DecryptBuffer(void* buffer, size_t length, std::string_view key, uint32_t iv_low, uint32_t iv_high);

// Deciphers text in place and removes valid PKCS #5 padding (1 to 8 bytes, all equal to their
// count); text without valid padding keeps its length. Empty text stays empty.
void DecryptString(std::string& text, std::string_view key, uint32_t iv_low, uint32_t iv_high);

}  // namespace kestrune
