// Locating the package behind synthetic executables: the marker scan, the header checks with
// their messages, and the archive offsets.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/error.h"
#include "package/package_locator.h"
#include "package/synthetic_executables.h"
#include "package_writer/package_writer.h"
#include "resources/program_strings.h"

namespace kestrune {
namespace {

namespace pw = package_writer;

// Each test gets its own temporary folder, removed in TearDown, and Write stores numbered files in
// it.
class PackageLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-locator-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so pattern then names the created
    // folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& bytes) {
    const std::string path = (folder_ / ("file" + std::to_string(files_++))).string();
    // The temporary ofstream closes at the end of the statement, so the file is complete before
    // LocatePackage opens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // The error text raised for an executable made of image + tail.
  std::string FailureOf(const std::string& tail) {
    try {
      LocatePackage(Write(image_ + tail));
    } catch (const Error& error) {
      return error.what();
    }
    // "(located)" makes a test that expected an error fail with a readable value.
    return "(located)";
  }

  // The archives are 5, 7 and 11 bytes of different letters, so each extent's offset, size and
  // content can be checked. The header block from BuildHeaderBlock is 122 bytes long.
  static pw::PackageParts Parts() {
    pw::PackageParts parts;
    pw::HeaderFields fields;
    fields.iv_low = 0x11223344;
    fields.iv_high = 0x55667788;
    fields.archive_key = "archive-key";
    fields.string_key = "string-key";
    parts.header_block = pw::BuildHeaderBlock(fields);
    parts.runtime_archive = "RRRRR";
    parts.internal_archive = "IIIIIII";
    parts.site_archive = "SSSSSSSSSSS";
    return parts;
  }

  // An ELF image of 1000 bytes whose overlay starts at 1000.
  const std::string image_ = test::MakeElf(true, {{0, 1000}}, {}, 0, 0);
  std::filesystem::path folder_;
  int files_ = 0;
};

TEST_F(PackageLocatorTest, ReadsHeaderAndArchivesInTheirOrder) {
  std::vector<int> progress;
  pw::PackageParts parts = Parts();
  parts.site_size = 999;  // disagrees with the end of the file: still opens
  LocatedPackage package =
      LocatePackage(Write(image_ + pw::AssemblePackage(parts)), [&](int percent) { progress.push_back(percent); });
  // For this package the callback runs exactly once, with 20.
  EXPECT_EQ(progress, std::vector<int>{20});
  EXPECT_EQ(package.overlay_offset, 1000u);
  EXPECT_EQ(package.marker_offset, 1000);
  EXPECT_EQ(package.header_block_length, 122);
  EXPECT_EQ(package.header.Signature, "TWK");
  EXPECT_EQ(package.header.IVLow, 0x11223344u);
  EXPECT_EQ(package.header.IVHigh, 0x55667788u);
  EXPECT_EQ(package.header.ArchiveKey, "archive-key");
  EXPECT_EQ(package.header.StringKey, "string-key");

  // The first archive starts after the overlay start (1000), the 16-byte marker block, the 8-byte
  // header length, the 122-byte header block and three 8-byte sizes: 1000 + 16 + 8 + 122 + 24 =
  // 1170.
  const int64_t p = 1000 + 16 + 8 + 122 + 24;
  EXPECT_EQ(package.runtime.offset, p);
  EXPECT_EQ(package.runtime.size, 5);
  EXPECT_EQ(package.internal.offset, p + 5);
  EXPECT_EQ(package.internal.size, 7);
  EXPECT_EQ(package.site.offset, p + 12);
  EXPECT_EQ(package.site.size, 11);
  EXPECT_EQ(package.stored_site_size, 999);
  // SiteArchiveOffset is shared state that LocatePackage sets to the site archive's start.
  EXPECT_EQ(SiteArchiveOffset.load(), p + 12);

  // The stream stays open on the archives.
  std::istream& in = package.stream->stream();
  for (const auto& [extent, letter] : {std::pair{package.runtime, 'R'}, {package.internal, 'I'}, {package.site, 'S'}}) {
    std::string bytes(extent.size, '\0');
    // clear() resets the end and fail flags that an earlier read may have set; otherwise seekg and
    // read would do nothing.
    in.clear();
    in.seekg(extent.offset);
    in.read(bytes.data(), extent.size);
    EXPECT_EQ(bytes, std::string(extent.size, letter));
  }
}

TEST_F(PackageLocatorTest, MarkerIsFoundOnlyOnBlockBoundariesFromTheOverlay) {
  const std::string package = pw::AssemblePackage(Parts());
  // Filler made of whole 16-byte blocks moves the marker by 16 each time, and the scan still finds
  // it.
  for (int blocks = 0; blocks < 4; ++blocks) {
    SCOPED_TRACE("blocks of filler: " + std::to_string(blocks));
    LocatedPackage located = LocatePackage(Write(image_ + std::string(16 * blocks, '\x01') + package));
    EXPECT_EQ(located.marker_offset, 1000 + 16 * blocks);
  }
  // Eight bytes of filler put the marker off a block boundary, so it is not found. The empty tail
  // and the 64 zero bytes contain no marker at all.
  EXPECT_EQ(FailureOf(std::string(8, '\x01') + package), ProgramStringText(kStringCannotReadAttachedData));
  EXPECT_EQ(FailureOf(""), ProgramStringText(kStringCannotReadAttachedData));
  EXPECT_EQ(FailureOf(std::string(64, '\0')), ProgramStringText(kStringCannotReadAttachedData));
}

TEST_F(PackageLocatorTest, MarkerMustEndAtAZeroByte) {
  const std::string package = pw::AssemblePackage(Parts());
  std::string longer = package;
  // Index 12 is the byte that must follow the marker; an 'X' there makes the text too long to
  // match.
  longer[12] = 'X';
  EXPECT_EQ(FailureOf(longer), ProgramStringText(kStringCannotReadAttachedData));
  // A look-alike block is skipped and the real marker behind it found.
  LocatedPackage located = LocatePackage(Write(image_ + longer.substr(0, 16) + package));
  EXPECT_EQ(located.marker_offset, 1016);
  // Only the byte after the marker has to be zero.
  std::string tail_bytes = package;
  // Bytes 13 and 15 are later in the same 16-byte block, and the scan does not check them.
  tail_bytes[13] = 'a';
  tail_bytes[15] = 'b';
  EXPECT_EQ(LocatePackage(Write(image_ + tail_bytes)).marker_offset, 1000);
}

TEST_F(PackageLocatorTest, DamagedHeadersFailWithTheirTexts) {
  struct Case {
    const char* name;
    void (*damage)(pw::PackageParts&);
    std::string expected;
  };
  // The signature must match exactly: length byte 3 and "TWK" in capitals. A bad header length
  // gives the stream read error. The archives hold 5 + 7 + 11 = 23 bytes, so a runtime size of 24,
  // or an internal size of 20 starting 5 bytes in (25 > 23), runs past the end.
  const Case cases[] = {
      {"signature in small letters", [](pw::PackageParts& p) { p.header_block.replace(1, 3, "twk"); },
       ProgramStringText(kStringCorruptedData)},
      {"signature length byte 4", [](pw::PackageParts& p) { p.header_block[0] = 4; },
       ProgramStringText(kStringCorruptedData)},
      {"signature TWKS", [](pw::PackageParts& p) { p.header_block.replace(0, 5, "\x04TWKS"); },
       ProgramStringText(kStringCorruptedData)},
      {"empty header block", [](pw::PackageParts& p) { p.header_block.clear(); },
       ProgramStringText(kStringCorruptedData)},
      {"header block length past the end", [](pw::PackageParts& p) { p.header_block_length = 1 << 20; },
       std::string(kStreamReadErrorText)},
      {"huge header block length", [](pw::PackageParts& p) { p.header_block_length = INT64_MAX; },
       std::string(kStreamReadErrorText)},
      {"negative header block length", [](pw::PackageParts& p) { p.header_block_length = -5; },
       std::string(kStreamReadErrorText)},
      {"runtime archive past the end", [](pw::PackageParts& p) { p.runtime_size = 24; },
       ProgramStringText(kStringCannotReadAttachedData)},
      {"internal archive past the end", [](pw::PackageParts& p) { p.internal_size = 20; },
       ProgramStringText(kStringCannotReadAttachedData)},
      {"negative runtime size", [](pw::PackageParts& p) { p.runtime_size = -1; },
       ProgramStringText(kStringCannotReadAttachedData)},
      {"negative internal size", [](pw::PackageParts& p) { p.internal_size = INT64_MIN; },
       ProgramStringText(kStringCannotReadAttachedData)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pw::PackageParts parts = Parts();
    c.damage(parts);
    EXPECT_EQ(FailureOf(pw::AssemblePackage(parts)), c.expected);
  }
  // No progress is reported for a header that is refused.
  pw::PackageParts parts = Parts();
  parts.header_block[0] = 4;
  bool reported = false;
  // The signature check comes before any progress report.
  EXPECT_THROW(LocatePackage(Write(image_ + pw::AssemblePackage(parts)), [&](int) { reported = true; }), Error);
  EXPECT_FALSE(reported);
  // The size triple cut short.
  const std::string whole = pw::AssemblePackage(Parts());
  // The cut leaves only 10 of the 24 bytes of the size triple, so reading the sizes runs out of
  // input.
  EXPECT_EQ(FailureOf(whole.substr(0, 16 + 8 + 122 + 10)), kStreamReadErrorText);
}

TEST_F(PackageLocatorTest, HeaderBlocksOfOtherLengths) {
  // Short: the missing bytes read as zero, so the keys are empty but the signature holds.
  pw::PackageParts parts = Parts();
  // A 4-byte block keeps the signature, and the archives start 4 bytes after the header length:
  // 1000 + 16 + 8 + 4 + 24 = 1052.
  parts.header_block = "\x03TWK";
  LocatedPackage short_block = LocatePackage(Write(image_ + pw::AssemblePackage(parts)));
  EXPECT_EQ(short_block.header.ArchiveKey, "");
  EXPECT_EQ(short_block.header.IVLow, 0u);
  EXPECT_EQ(short_block.runtime.offset, 1000 + 16 + 8 + 4 + 24);

  // Long: only the first 122 bytes are the header; the archives follow the whole block.
  parts = Parts();
  parts.header_block += std::string(30, '\x7F');
  LocatedPackage long_block = LocatePackage(Write(image_ + pw::AssemblePackage(parts)));
  EXPECT_EQ(long_block.header.StringKey, "string-key");
  // The block is 122 + 30 = 152 bytes, and all of it is skipped before the sizes.
  EXPECT_EQ(long_block.runtime.offset, 1000 + 16 + 8 + 152 + 24);

  // A key length byte larger than its field is cut to the field.
  parts = Parts();
  // Byte 25 is the archive key's length byte and byte 87 the string key's. Their fields hold 87 -
  // 26 = 61 and 122 - 88 = 34 bytes, so 200 is cut to 61 and 35 to 34.
  parts.header_block[25] = static_cast<char>(200);
  parts.header_block[87] = static_cast<char>(35);
  LocatedPackage cut = LocatePackage(Write(image_ + pw::AssemblePackage(parts)));
  EXPECT_EQ(cut.header.ArchiveKey.size(), 61u);
  EXPECT_EQ(cut.header.StringKey.size(), 34u);
}

TEST_F(PackageLocatorTest, PackagesBehindPeAndElfImages) {
  const std::string package = pw::AssemblePackage(Parts());
  // The largest raw section end is 0x500 + 0x100 = 0x600, so the package starts there.
  const std::string pe = test::MakePe({{0x200, 0x300}, {0x500, 0x100}}, 0x600);
  EXPECT_EQ(LocatePackage(Write(pe + package)).marker_offset, 0x600);
  const std::string elf32 = test::MakeElf(false, {{0, 200}}, {{1, 200, 40}}, 240, 0);
  // The 32-bit section table at 240 has two 40-byte entries, so the image ends at 320.
  EXPECT_EQ(LocatePackage(Write(elf32 + package)).marker_offset, 240 + 2 * 40);
  // A broken image is reported like a missing package.
  std::string broken = pe + package;
  // An unreachable PE header makes the overlay lookup fail, and the locator reports that with the
  // missing-package text rather than the FormatError that GetOverlayOffset throws.
  test::PutLe(broken, 0x3C, 0x7FFFFFF0, 4);
  try {
    LocatePackage(Write(broken));
    ADD_FAILURE() << "located";
  } catch (const Error& error) {
    EXPECT_EQ(error.what(), ProgramStringText(kStringCannotReadAttachedData));
  }
}

TEST_F(PackageLocatorTest, MissingFileFailsLikeAMissingPackage) {
  try {
    // A path that does not exist gives the same text as a file without a package.
    LocatePackage((folder_ / "absent").string());
    ADD_FAILURE() << "located";
  } catch (const Error& error) {
    EXPECT_EQ(error.what(), ProgramStringText(kStringCannotReadAttachedData));
  }
}

}  // namespace
}  // namespace kestrune
