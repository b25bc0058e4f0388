// Undoes the running-key byte scrambling of the package's header block and of the engine
// image's side file. The key depends on every earlier scrambled byte, so data is descrambled
// from its first byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// Appends the descrambled bytes of source to dest.
void DescrambleStream(std::string_view source, std::string& dest, uint16_t seed);

}  // namespace kestrune
