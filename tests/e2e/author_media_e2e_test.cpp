// A publication ships a large video that the packer compresses, and PHP pages short and long:
// in the real shell a page's byte ranges of the video at its start, middle and end are exactly
// the bytes packed, a short PHP answer carries its length and a long one streams whole.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "support/large_entry_archive.h"
#include "support/packed_shell_test.h"

namespace kestrune {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
class AuthorMediaE2eTest : public PackedShellTest {};

std::string Fnv1a(const std::string& bytes) {
  uint32_t hash = 0x811c9dc5;
  for (const char byte : bytes) hash = (hash ^ static_cast<uint8_t>(byte)) * 0x01000193;
  char text[16];
  std::snprintf(text, sizeof text, "%x", hash);
  return text;
}

TEST_F(AuthorMediaE2eTest, RangesOfALargePackedVideoAndShortPhpAnswersArriveExactly) {
  REQUIRE_DISPLAY();
  const fs::path site = MakeTestSite();
  for (const char* page : {"ranges.htm", "short.php", "long.php"})
    fs::copy_file(kSource / "tests/e2e/fixtures/author_media" / page, site / page);
  {
    // Written in pieces: the test holds no copy of the whole video.
    std::ofstream video(site / "media/large.mp4", std::ios::binary);
    constexpr uint64_t kPiece = uint64_t{1} << 20;
    for (uint64_t at = 0; at < kLargeEntrySize; at += kPiece) video << LargeEntryBytes(at, kPiece);
  }
  const fs::path packed = PackShell(site);
  ASSERT_FALSE(HasFailure());
  StartShell(packed, "http://kestrune.invalid/ranges.htm");
  const Report report = WaitForReport("ranges");
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(Field(report, "error"), "(missing)") << Describe(report);

  struct Range {
    const char* name;
    uint64_t first, last;
  };
  const Range ranges[] = {
      {"start", 0, 99},
      {"middle", 33554000, 33619535},
      {"end", kLargeEntrySize - 4096, kLargeEntrySize - 1},
  };
  const std::string size = std::to_string(kLargeEntrySize);
  for (const Range& range : ranges) {
    const std::string name = range.name;
    SCOPED_TRACE(name);
    EXPECT_EQ(Field(report, name + "_status"), "206") << Describe(report);
    EXPECT_EQ(Field(report, name + "_content_range"),
              "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + size)
        << Describe(report);
    EXPECT_EQ(Field(report, name + "_length"), std::to_string(range.last - range.first + 1)) << Describe(report);
    EXPECT_EQ(Field(report, name + "_hash"), Fnv1a(LargeEntryBytes(range.first, range.last - range.first + 1)))
        << Describe(report);
  }

  EXPECT_EQ(Field(report, "short_status"), "200") << Describe(report);
  EXPECT_EQ(Field(report, "short_content_length"), "1000") << Describe(report);
  EXPECT_EQ(Field(report, "short_in_order"), "true") << Describe(report);
  EXPECT_EQ(Field(report, "long_status"), "200") << Describe(report);
  EXPECT_EQ(Field(report, "long_content_length"), "null") << Describe(report);
  EXPECT_EQ(Field(report, "long_length"), std::to_string(48 * 65540)) << Describe(report);
  EXPECT_EQ(Field(report, "long_in_order"), "true") << Describe(report);
  ExpectCleanEnd(SIGTERM);
}

}  // namespace
}  // namespace kestrune
