// Finds where the executable image proper ends in its file, so that the package appended to it
// can be searched from there. Knows ELF (the shell itself) and PE32 (packages made for it).
#pragma once

#include <cstdint>
#include <istream>

namespace kestrune {

// The end of an ELF image: the largest end of its program header table, its section header
// table, its segments' file images and its sections that occupy file space.
uint64_t GetElfOverlayOffset(std::istream& file, uint64_t file_size);

// The end of a PE32 image: the largest PointerToRawData + SizeOfRawData of its section table
// (unsigned 32-bit), the table taken to follow a 224-byte optional header.
uint32_t GetPeOverlayOffset(std::istream& file, uint64_t file_size);

// Chooses by the file's first bytes. Throws FormatError for headers that run past the file and
// for a file that is neither ELF nor PE.
uint64_t GetOverlayOffset(std::istream& file, uint64_t file_size);

}  // namespace kestrune
