// Small synthetic ELF and PE32 files for the overlay and locator tests: only the header fields
// the overlay rules read are filled in, the rest is zero.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::test {

inline void PutLe(std::string& bytes, size_t at, uint64_t value, int width) {
  if (bytes.size() < at + width) bytes.resize(at + width, '\0');
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

struct ElfSegment {
  uint64_t offset;
  uint64_t file_size;
};

struct ElfSection {
  uint32_t type;  // 1 = PROGBITS, 8 = NOBITS
  uint64_t offset;
  uint64_t size;
};

// A little-endian ELF file (64- or 32-bit) whose program header table follows the file header
// and whose section header table lies at section_table_offset (0 = none). Section 0, the null
// section, is added in front of the given ones. The file is padded with 0xEE to cover every
// segment and section, and at least to file_size.
inline std::string MakeElf(bool is64, const std::vector<ElfSegment>& segments, const std::vector<ElfSection>& sections,
                           uint64_t section_table_offset, uint64_t file_size) {
  const size_t header = is64 ? 64 : 52;
  const size_t ph_size = is64 ? 56 : 32;
  const size_t sh_size = is64 ? 64 : 40;
  const int word = is64 ? 8 : 4;
  std::string bytes(header, '\0');
  bytes.replace(0, 4,
                "\x7F"
                "ELF");
  bytes[4] = is64 ? 2 : 1;
  bytes[5] = 1;
  bytes[6] = 1;
  PutLe(bytes, is64 ? 0x20 : 0x1C, segments.empty() ? 0 : header, word);  // e_phoff
  PutLe(bytes, is64 ? 0x28 : 0x20, section_table_offset, word);           // e_shoff
  PutLe(bytes, is64 ? 0x36 : 0x2A, ph_size, 2);
  PutLe(bytes, is64 ? 0x38 : 0x2C, segments.size(), 2);
  PutLe(bytes, is64 ? 0x3A : 0x2E, sh_size, 2);
  PutLe(bytes, is64 ? 0x3C : 0x30, section_table_offset ? sections.size() + 1 : 0, 2);
  for (size_t i = 0; i < segments.size(); ++i) {
    const size_t at = header + i * ph_size;
    PutLe(bytes, at, 1, 4);  // PT_LOAD
    PutLe(bytes, at + (is64 ? 8 : 4), segments[i].offset, word);
    PutLe(bytes, at + (is64 ? 32 : 16), segments[i].file_size, word);
    PutLe(bytes, at + ph_size - 1, 0, 1);
  }
  if (section_table_offset != 0) {
    PutLe(bytes, section_table_offset + sh_size - 1, 0, 1);  // the null section
    for (size_t i = 0; i < sections.size(); ++i) {
      const size_t at = section_table_offset + (i + 1) * sh_size;
      PutLe(bytes, at + 4, sections[i].type, 4);
      PutLe(bytes, at + (is64 ? 24 : 16), sections[i].offset, word);
      PutLe(bytes, at + (is64 ? 32 : 20), sections[i].size, word);
      PutLe(bytes, at + sh_size - 1, 0, 1);
    }
  }
  uint64_t end = file_size;
  for (const ElfSegment& segment : segments) end = std::max(end, segment.offset + segment.file_size);
  for (const ElfSection& section : sections)
    if (section.type != 8) end = std::max(end, section.offset + section.size);
  if (bytes.size() < end) bytes.resize(end, '\xEE');
  return bytes;
}

struct PeSection {
  uint32_t raw_pointer;
  uint32_t raw_size;
};

// A PE32 file: DOS header with the PE header at 0x80, file header, a 224-byte optional header
// (its size field set to optional_header_size_field), then the section table. Padded with 0xEE.
inline std::string MakePe(const std::vector<PeSection>& sections, uint64_t file_size,
                          uint16_t optional_header_size_field = 224) {
  std::string bytes(0x80, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  PutLe(bytes, 0x3C, 0x80, 4);
  bytes += std::string("PE\0\0", 4);
  PutLe(bytes, 0x84, 0x014C, 2);  // i386
  PutLe(bytes, 0x86, sections.size(), 2);
  PutLe(bytes, 0x84 + 16, optional_header_size_field, 2);
  const size_t table = 0x84 + 20 + 224;
  for (size_t i = 0; i < sections.size(); ++i) {
    PutLe(bytes, table + i * 40 + 16, sections[i].raw_size, 4);
    PutLe(bytes, table + i * 40 + 20, sections[i].raw_pointer, 4);
    PutLe(bytes, table + i * 40 + 39, 0, 1);
  }
  if (bytes.size() < file_size) bytes.resize(file_size, '\xEE');
  return bytes;
}

}  // namespace kestrune::test
