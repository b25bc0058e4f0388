// Undoes the x86 call/jump operand transform that the archive writer applies to executable
// modules: relative 24-bit branch targets were made absolute so that they compress better.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune {

inline constexpr size_t kArchivePieceSize = 65536;

// Decodes one piece in place. `base` is the piece's offset in the decoded entry. Callers run it
// over each 65,536-byte piece by itself, as the writer encoded them.
void X86BranchFilter(uint8_t* buffer, size_t length, int32_t base);

}  // namespace kestrune
