// x86 branch operand filter (decoding direction).
#include "package/x86_branch_filter.h"

namespace kestrune {

void X86BranchFilter(uint8_t* buffer, size_t length, int32_t base) {
  if (length < 5) return;
  size_t i = 0;
  // A match needs the opcode and four operand bytes, so the scan stops four bytes short of the
  // end; a partial trailing instruction stays as it is.
  while (i < length - 4) {
    if (buffer[i] != 0xE8 && buffer[i] != 0xE9) {
      ++i;
      continue;
    }
    if (buffer[i + 4] == 0x00 || buffer[i + 4] == 0xFF) {
      // c is the offset just past the instruction, kept to 24 bits. For example, base 0 and i 0
      // give c = 5, so a stored 0x000105 becomes 0x000100.
      const uint32_t c = (static_cast<uint32_t>(base) + static_cast<uint32_t>(i) + 5u) & 0xFFFFFFu;
      uint32_t v = buffer[i + 1] | (uint32_t{buffer[i + 2]} << 8) | (uint32_t{buffer[i + 3]} << 16);
      v -= c;
      if (v & 0x800000u) buffer[i + 4] = static_cast<uint8_t>(~buffer[i + 4]);
      buffer[i + 1] = static_cast<uint8_t>(v);
      buffer[i + 2] = static_cast<uint8_t>(v >> 8);
      buffer[i + 3] = static_cast<uint8_t>(v >> 16);
    }
    // The operand bytes are skipped after any matching opcode, whether or not they changed.
    i += 5;
  }
}

}  // namespace kestrune
