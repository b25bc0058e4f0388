// The Blowfish block cipher (64-bit blocks, 16 rounds, keys of 1 to 72 bytes) with its key
// schedule. Blocks are two big-endian 32-bit halves. Holds no state beyond one key's schedule.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrune {

class Blowfish {
 public:
  // Runs the key schedule. An empty key has no schedule: throws Error.
  explicit Blowfish(std::string_view key);

  void EncryptBlock(uint32_t& left, uint32_t& right) const;
  void DecryptBlock(uint32_t& left, uint32_t& right) const;

  // In place on 8 bytes: the first four are the left half, the last four the right, big-endian.
  void EncryptBlock(uint8_t* block) const;
  void DecryptBlock(uint8_t* block) const;

 private:
  uint32_t Round(uint32_t x) const;

  std::array<uint32_t, 18> p_;
  std::array<std::array<uint32_t, 256>, 4> s_;
};

}  // namespace kestrune
