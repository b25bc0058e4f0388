// The constants of the package's running-key byte scrambler. The shell's reader and the
// test-side package writer both take them from here; any other value breaks every package.
#pragma once

#include <cstdint>

namespace kestrune {

// Seed of the package's header block.
inline constexpr uint16_t kPackageSeed = 0x5A3C;
// Seed of the side file that goes with the virtualization engine image.
inline constexpr uint16_t kEngineSeed = 0x1E97;
// After each scrambled byte b the key becomes ((key + b) * kScrambleMult + kScrambleAdd) mod 2^16.
inline constexpr uint16_t kScrambleMult = 0x6F8D;
inline constexpr uint16_t kScrambleAdd = 0x3B29;

}  // namespace kestrune
