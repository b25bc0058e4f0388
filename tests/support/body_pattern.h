// Request bodies of the body tests: bytes made from their offset as they are sent, so a test
// never holds a large body itself, and the FNV-1a hash the fixture body_hash.php reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrune::testing {

inline char BodyPatternByte(uint64_t at) { return static_cast<char>((at * 7 + at / 4099) & 0xFF); }

struct Fnv1a64 {
  uint64_t value = 0xcbf29ce484222325ull;
  void Add(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      value ^= static_cast<unsigned char>(data[i]);
      value *= 0x100000001b3ull;
    }
  }
  std::string Hex() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
  }
};

// The hash of the first `size` pattern bytes.
inline std::string BodyPatternHash(uint64_t size) {
  Fnv1a64 hash;
  char piece[65536];
  for (uint64_t at = 0; at < size;) {
    const size_t count = size - at < sizeof piece ? static_cast<size_t>(size - at) : sizeof piece;
    for (size_t i = 0; i < count; ++i) piece[i] = BodyPatternByte(at + i);
    hash.Add(piece, count);
    at += count;
  }
  return hash.Hex();
}

}  // namespace kestrune::testing
