/*
 * Checks that a named section is found in a 64-bit little-endian ELF image and that damaged
 * headers are refused with FormatError. MakeElf builds each image in memory, and tests then
 * corrupt single header fields in place with PutU16 and PutU64, at offsets given by the ELF64
 * layout and SectionHeaderAt. A last test reads the section from the built shell on disk.
 */
#include "resources/elf_section.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"

namespace kestrune {
namespace {

struct Section {
  std::string name;
  // Type 1 is the default, so sections have file bytes unless a test passes 8.
  uint32_t type = 1;  // PROGBITS
  std::string bytes;
};

// Lays out a minimal 64-bit little-endian ELF file: header, name table, section bytes, then the
// section header table (a null entry, the given sections, the name table last).
struct ElfImage {
  std::string bytes;
  size_t table_offset = 0;
  // Each ELF64 section header is 64 bytes, so entry i starts 64*i bytes after the table.
  size_t SectionHeaderAt(size_t index) const { return table_offset + 64 * index; }
};

ElfImage MakeElf(const std::vector<Section>& sections) {
  // The name table starts with a NUL, so offset 0 is the empty name of the null entry. For .text,
  // .kestrune.res and .bss the names land at 1, 7 and 21, and .shstrtab at 26.
  std::string names(1, '\0');
  std::vector<uint32_t> name_offsets;
  for (const auto& s : sections) {
    name_offsets.push_back(static_cast<uint32_t>(names.size()));
    names += s.name + '\0';
  }
  const uint32_t table_name = static_cast<uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';

  std::string body = names;
  std::vector<uint64_t> offsets;
  for (const auto& s : sections) {
    // The file header takes the first 64 bytes, so every body offset is shifted by 64.
    offsets.push_back(64 + body.size());
    body += s.bytes;
  }
  const uint64_t table_offset = 64 + body.size();
  // The count adds two entries: the null header at index 0 and the name table at the end.
  const uint16_t count = static_cast<uint16_t>(sections.size() + 2);

  ByteWriter header;
  // The magic bytes, then the 64-bit class, little-endian data encoding and version 1. The next
  // write zeroes the rest of the 16 identification bytes.
  header.WriteBytes(
      std::string_view("\x7F"
                       "ELF\x02\x01\x01",
                       7));
  header.WriteBytes(std::string(9, '\0'));
  header.WriteU16(2);   // type
  header.WriteU16(62);  // machine
  header.WriteU32(1);   // version
  header.WriteU64(0);   // entry
  header.WriteU64(0);   // program headers
  // The section header table offset sits at 0x28, which the overflow case later overwrites.
  header.WriteU64(table_offset);
  header.WriteU32(0);   // flags
  header.WriteU16(64);  // header size
  header.WriteU16(56);  // program header entry size
  header.WriteU16(0);   // program header count
  header.WriteU16(64);  // section header entry size
  header.WriteU16(count);
  // The name table index points at the last entry.
  header.WriteU16(static_cast<uint16_t>(count - 1));

  ByteWriter table;
  // Writes one 64-byte header with fields name, type, flags, address, offset, size, link, info,
  // alignment 1 and entry size.
  const auto write_header = [&table](uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
    table.WriteU32(name);
    table.WriteU32(type);
    table.WriteU64(0);
    table.WriteU64(0);
    table.WriteU64(offset);
    table.WriteU64(size);
    table.WriteU32(0);
    table.WriteU32(0);
    table.WriteU64(1);
    table.WriteU64(0);
  };
  write_header(0, 0, 0, 0);
  for (size_t i = 0; i < sections.size(); ++i) {
    write_header(name_offsets[i], sections[i].type, offsets[i], sections[i].bytes.size());
  }
  // The name table gets type 3, a string table, and starts at 64 because the names open the body.
  write_header(table_name, 3, 64, names.size());
  return {header.bytes() + body + table.bytes(), table_offset};
}

// Both helpers write little-endian in place, so tests can damage one chosen field.
void PutU64(std::string& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
void PutU16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

TEST(ElfSectionTest, FindsANamedSectionAmongOthers) {
  const ElfImage elf = MakeElf({{".text", 1, "code"}, {".kestrune.res", 1, "BLOCK"}, {".bss", 8, ""}});
  const auto found = FindElfSection(elf.bytes, ".kestrune.res");
  ASSERT_TRUE(found);
  EXPECT_EQ(elf.bytes.substr(found->offset, found->size), "BLOCK");
  EXPECT_FALSE(FindElfSection(elf.bytes, ".kestrune"));  // a prefix is not the name
  EXPECT_FALSE(FindElfSection(elf.bytes, ".missing"));
}

TEST(ElfSectionTest, ReadsExtendedSectionCounts) {
  ElfImage elf = MakeElf({{".kestrune.res", 1, "BLOCK"}});
  // Count 0 and name index 0xFFFF: both are taken from section header 0 (size and link).
  PutU16(elf.bytes, 0x3C, 0);
  PutU16(elf.bytes, 0x3E, 0xFFFF);
  // Header 0's size field holds the real count 3: the null entry, the section and the names. Its
  // link field at +40 holds name table index 2, and one byte is enough because the field was zero.
  PutU64(elf.bytes, elf.SectionHeaderAt(0) + 32, 3);
  elf.bytes[elf.SectionHeaderAt(0) + 40] = 2;
  const auto found = FindElfSection(elf.bytes, ".kestrune.res");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size, 5u);
}

TEST(ElfSectionTest, RefusesFilesWhoseHeadersPointOutside) {
  const ElfImage good = MakeElf({{".kestrune.res", 1, "BLOCK"}, {".bss", 8, ""}});
  struct Case {
    std::string name;
    std::string bytes;
    std::string section = ".kestrune.res";
  };
  std::vector<Case> cases;
  cases.push_back({"not ELF", "MZ" + good.bytes.substr(2)});
  cases.push_back({"too short", good.bytes.substr(0, 40)});
  {
    std::string b = good.bytes;
    // Byte 4 is the class, and 1 means 32-bit.
    b[4] = 1;
    cases.push_back({"32-bit", b});
  }
  {
    std::string b = good.bytes;
    // Byte 5 is the data encoding, and 2 means big-endian.
    b[5] = 2;
    cases.push_back({"big-endian", b});
  }
  cases.push_back({"table cut off", good.bytes.substr(0, good.bytes.size() - 10)});
  {
    std::string b = good.bytes;
    // An offset this close to the top makes offset plus table size wrap around.
    PutU64(b, 0x28, ~uint64_t{0} - 10);
    cases.push_back({"table offset overflows", b});
  }
  {
    std::string b = good.bytes;
    // Entries of 40 bytes are smaller than a 64-byte section header.
    PutU16(b, 0x3A, 40);
    cases.push_back({"header entries too small", b});
  }
  {
    std::string b = good.bytes;
    // Entry 1 is .kestrune.res, and +32 is its size field.
    PutU64(b, good.SectionHeaderAt(1) + 32, 1u << 30);
    cases.push_back({"section past the end", b});
  }
  {
    std::string b = good.bytes;
    // +24 is the offset field, set so that offset plus size wraps.
    PutU64(b, good.SectionHeaderAt(1) + 24, ~uint64_t{0} - 2);
    cases.push_back({"section offset overflows", b});
  }
  {
    std::string b = good.bytes;
    // In good, entry 3 is the name table, after the null entry, .kestrune.res and .bss.
    PutU64(b, good.SectionHeaderAt(3) + 32, 1u << 30);
    cases.push_back({"name table past the end", b});
  }
  {
    std::string b = good.bytes;
    // Index 9 lies past the four entries.
    PutU16(b, 0x3E, 9);
    cases.push_back({"name table index out of range", b});
  }
  {
    // A name table that fits in the file but is far larger than names ever need.
    ElfImage big = MakeElf({{".kestrune.res", 1, std::string(3 << 20, 'x')}});
    // In big, entry 2 is the name table. Its 2 MiB size fits inside the 3 MiB file, yet it is
    // still refused.
    PutU64(big.bytes, big.SectionHeaderAt(2) + 32, 2 << 20);
    cases.push_back({"oversized name table", big.bytes});
  }
  // .bss has type 8 and no bytes in the file, so asking for it throws instead of returning an
  // empty range.
  cases.push_back({"section without file bytes", good.bytes, ".bss"});
  for (const auto& c : cases) EXPECT_THROW(FindElfSection(c.bytes, c.section), FormatError) << c.name;
}

TEST(ElfSectionTest, NameOffsetsOutsideTheNameTableAreSkipped) {
  ElfImage elf = MakeElf({{".kestrune.res", 1, "BLOCK"}});
  // The low byte of the name offset becomes 127, past the 25-byte name table. The entry is
  // skipped, and the lookup finds nothing rather than throwing.
  elf.bytes[elf.SectionHeaderAt(1)] = '\x7F';
  EXPECT_FALSE(FindElfSection(elf.bytes, ".kestrune.res"));
}

TEST(ElfSectionTest, ReadsTheSectionOfAFileOnDisk) {
  // The built shell carries the resource section.
  const std::string shell = std::string(KESTRUNE_BINARY_DIR) + "/src/kestrune";
  const auto block = ReadElfSection(shell, ".kestrune.res");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->substr(0, 4), "KVRB");
  EXPECT_FALSE(ReadElfSection(shell, ".no-such-section"));
  // A missing section gives an empty result, while a file that cannot be read throws.
  EXPECT_THROW(ReadElfSection("/no/such/file", ".kestrune.res"), Error);
}

}  // namespace
}  // namespace kestrune
