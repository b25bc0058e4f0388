// Where the image ends in synthetic ELF and PE32 files, and headers that would be read past the
// end of the file.
#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"
#include "package/overlay.h"
#include "package/synthetic_executables.h"

namespace kestrune {
namespace {

using test::ElfSection;
using test::ElfSegment;
using test::MakeElf;
using test::MakePe;

// The whole string is the file, so the size passed is its full length.
uint64_t Overlay(const std::string& bytes) {
  std::istringstream in(bytes);
  return GetOverlayOffset(in, bytes.size());
}

TEST(Overlay, ElfImageEndsAtTheLargestEndOfTablesSegmentsAndSections) {
  struct Case {
    const char* name;
    std::string file;
    uint64_t expected;
  };
  // A section header table ends at its offset plus two entries of 64 bytes each in 64-bit files
  // and 40 bytes each in 32-bit files. For example, 512 + 2 * 64 = 640 ends past the section at
  // 400 + 100 = 500. Type 8 is the ELF no-bits kind, so its 100000-byte size takes no file space.
  const Case cases[] = {
      {"section header table last (64-bit)", MakeElf(true, {{0, 400}}, {{1, 400, 100}}, 512, 0), 512 + 2 * 64},
      {"a section after the section header table", MakeElf(true, {{0, 200}}, {{1, 900, 50}}, 512, 0), 950},
      {"a segment reaching furthest", MakeElf(true, {{0, 300}, {1000, 24}}, {{1, 300, 10}}, 512, 0), 1024},
      {"space-less sections do not count", MakeElf(true, {{0, 300}}, {{8, 600, 100000}}, 400, 0), 400 + 2 * 64},
      {"no section headers: the program headers decide", MakeElf(true, {{0, 700}}, {}, 0, 0), 700},
      {"32-bit", MakeElf(false, {{0, 300}}, {{1, 300, 60}}, 360, 0), 360 + 2 * 40},
      {"bytes behind the image are overlay", MakeElf(true, {{0, 400}}, {}, 0, 4096), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Overlay(c.file), c.expected);
  }
}

TEST(Overlay, Pe32ImageEndsAtTheLargestRawSectionEnd) {
  // The section ends are 0x600, 0x1600 and 0x1600 + 0x80 = 0x1680, and the largest of them wins.
  EXPECT_EQ(Overlay(MakePe({{0x400, 0x200}, {0x600, 0x1000}, {0x1600, 0x80}}, 0x3000)), 0x1680u);
  // The table is always taken 224 bytes after the file header, whatever the header's own size
  // field says.
  EXPECT_EQ(Overlay(MakePe({{0x400, 0x200}}, 0x800, 240)), 0x600u);
  // The sum is 32-bit and wraps.
  EXPECT_EQ(Overlay(MakePe({{0xFFFFFF00u, 0x200}, {0x400, 0x10}}, 0x800)), 0x410u);
}

TEST(Overlay, HeadersPastTheEndOfTheFileAreRefused) {
  std::string pe = MakePe({{0x400, 0x200}, {0x600, 0x200}}, 0);
  struct Case {
    const char* name;
    std::string file;
  };
  std::string pe_far_header = MakePe({}, 0);
  // The four bytes at 0x3C give the PE header's offset; 0xFFFFFFF0 points far past the file.
  test::PutLe(pe_far_header, 0x3C, 0xFFFFFFF0u, 4);
  std::string elf_far_table = MakeElf(true, {{0, 100}}, {}, 0, 0);
  // In a 64-bit ELF header, 0x28 holds the section table offset (here 1 GiB) and 0x3C the section
  // count (here 3).
  test::PutLe(elf_far_table, 0x28, 1u << 30, 8);
  test::PutLe(elf_far_table, 0x3C, 3, 2);
  const Case cases[] = {
      {"PE section table cut short", pe.substr(0, pe.size() - 10)},
      {"PE header beyond the file", pe_far_header},
      {"ELF section table beyond the file", elf_far_table},
      {"ELF segment beyond the file", MakeElf(true, {{0, 1u << 20}}, {}, 0, 0).substr(0, 200)},
      {"ELF header cut short", MakeElf(true, {}, {}, 0, 0).substr(0, 40)},
      {"neither ELF nor PE", std::string(512, 'x')},
      {"empty file", ""},
  };
  // Every case, including an empty or foreign file, must throw FormatError rather than return an
  // offset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Overlay(c.file), FormatError);
  }
}

}  // namespace
}  // namespace kestrune
