// Random bytes from the system's random source, and GUIDs made from them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kestrune::os {

// Fills the buffer from getrandom(); throws Error when the system cannot supply the bytes.
void FillRandom(std::span<uint8_t> buffer);
uint32_t RandomU32();
uint64_t RandomU64();

// A random (version 4) GUID. The bytes are kept in the order the text form shows them.
struct Guid {
  std::array<uint8_t, 16> bytes{};

  static Guid New();

  // "{1B4E28BA-2FA1-41D2-883F-0016D3CCA427}": upper-case groups 8-4-4-4-12 in braces.
  std::string ToString() const;
  // "1b4e28ba-2fa1-41d2-883f-0016d3cca427": 36 characters, lower case, no braces.
  std::string ToLowerDashed() const;
  // "1b4e28ba2fa141d2883f0016d3cca427": 32 lower-case hexadecimal digits.
  std::string ToLowerHex() const;

  bool operator==(const Guid&) const = default;
};

}  // namespace kestrune::os
