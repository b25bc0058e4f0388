#include "package/cipher_modes.h"

#include <optional>
#include <string>

#include "package/blowfish.h"

namespace kestrune {
namespace {

// The counter block holds iv_low then iv_high, each in little-endian byte order, and is counted
// as one big-endian 64-bit number: byte 7 is the least significant and the whole wraps.
void IncrementCounter(uint8_t* counter) {
  for (int i = 7; i >= 0; --i) {
    if (++counter[i] != 0) return;
  }
}

// The schedule of the key this thread used last: a package deciphers every entry, piece by
// piece, under one key, and the schedule costs more than deciphering a small entry.
const Blowfish& ScheduleOf(std::string_view key) {
  thread_local std::string scheduled_key;
  thread_local std::optional<Blowfish> schedule;
  if (!schedule || scheduled_key != key) {
    schedule.reset();
    schedule.emplace(key);
    scheduled_key.assign(key);
  }
  return *schedule;
}

}  // namespace

void BlowfishBuffer(void* buffer, size_t length, bool encrypt, uint32_t iv_low, uint32_t iv_high,
                    std::string_view key) {
  const Blowfish& cipher = ScheduleOf(key);
  auto* bytes = static_cast<uint8_t*>(buffer);
  const size_t blocks = length / 8;
  if (iv_low == 0 && iv_high == 0) {
    for (size_t i = 0; i < blocks; ++i) {
      if (encrypt) {
        cipher.EncryptBlock(bytes + 8 * i);
      } else {
        cipher.DecryptBlock(bytes + 8 * i);
      }
    }
    return;
  }
  uint8_t counter[8];
  for (int i = 0; i < 4; ++i) {
    counter[i] = static_cast<uint8_t>(iv_low >> (8 * i));
    counter[4 + i] = static_cast<uint8_t>(iv_high >> (8 * i));
  }
  for (size_t i = 0; i < blocks; ++i) {
    IncrementCounter(counter);
    uint8_t stream[8];
    for (int k = 0; k < 8; ++k) stream[k] = counter[k];
    if (encrypt) {
      cipher.EncryptBlock(stream);
    } else {
      cipher.DecryptBlock(stream);
    }
    for (int k = 0; k < 8; ++k) bytes[8 * i + k] ^= stream[k];
  }
}

void EncryptBuffer(void* buffer, size_t length, std::string_view key, uint32_t iv_low, uint32_t iv_high) {
  if (length == 0) return;
  BlowfishBuffer(buffer, length, true, iv_low, iv_high, key);
}

void DecryptBuffer(void* buffer, size_t length, std::string_view key, uint32_t iv_low, uint32_t iv_high) {
  if (length == 0) return;
  BlowfishBuffer(buffer, length, iv_low != 0 || iv_high != 0, iv_low, iv_high, key);
}

void DecryptString(std::string& text, std::string_view key, uint32_t iv_low, uint32_t iv_high) {
  if (text.empty()) return;
  DecryptBuffer(text.data(), text.size(), key, iv_low, iv_high);
  const size_t pad = static_cast<uint8_t>(text.back());
  if (pad < 1 || pad > 8 || pad > text.size()) return;
  for (size_t i = text.size() - pad; i < text.size() - 1; ++i) {
    if (static_cast<uint8_t>(text[i]) != pad) return;
  }
  text.resize(text.size() - pad);
}

}  // namespace kestrune
