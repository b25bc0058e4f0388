/*
 * Descrambles a byte stream by XOR with the high byte of a 16-bit running key that changes after
 * every byte.
 */
#include "package/scrambler.h"

#include "package/scrambler_constants.h"

namespace kestrune {

void DescrambleStream(std::string_view source, std::string& dest, uint16_t seed) {
  uint16_t key = seed;
  dest.reserve(dest.size() + source.size());
  for (char c : source) {
    const auto scrambled = static_cast<uint8_t>(c);
    dest.push_back(static_cast<char>(scrambled ^ (key >> 8)));
    // The key takes in the scrambled input byte, not the descrambled output.
    key = static_cast<uint16_t>((key + scrambled) * kScrambleMult + kScrambleAdd);
  }
}

}  // namespace kestrune
