// The file of named streams: loading edge cases, damage, and saving.
#include "package/named_stream_file.h"

#include <gtest/gtest.h>

#include "package/archive_errors.h"
#include "package_writer/named_stream_writer.h"

namespace kestrune {
namespace {

using tools::NamedStreamOptions;
using tools::NamedStreamRecord;
using tools::WriteNamedStreamFile;

// The text every damaged case below expects, except the two that run out of input while reading,
// which expect kStreamReadError instead.
constexpr const char* kCorrupt = "Corrupted record found in data collection.";

TEST(NamedStreamFile, LoadsRecordsKeepingTheFirstOfTwoCaseEqualNames) {
  TNamedStreamFile file;
  // Loading the writer's output for an empty record list is valid and leaves no records.
  file.LoadFromStream(WriteNamedStreamFile({}));
  EXPECT_EQ(file.Count(), 0u);

  // "Skin" and "SKIN" are equal when case is ignored, so four records load as three and the first
  // spelling's content wins.
  file.LoadFromStream(
      WriteNamedStreamFile({{"Skin", "first", {}}, {"SKIN", "second", {}}, {"empty", "", {}}, {"Größe", "utf8", {}}}));
  EXPECT_EQ(file.Count(), 3u);
  // GetStream appends the content to the string it is given instead of replacing it, as the
  // "prefix:" start shows.
  std::string out = "prefix:";
  EXPECT_TRUE(file.GetStream("skin", out));
  EXPECT_EQ(out, "prefix:first");
  std::string empty;
  EXPECT_TRUE(file.GetStream("EMPTY", empty));
  EXPECT_EQ(empty, "");
  std::string utf8;
  EXPECT_TRUE(file.GetStream("Größe", utf8));  // names are UTF-8, not 8-bit text
  EXPECT_EQ(utf8, "utf8");
  // A lookup that finds nothing returns false and leaves the output string as it was; an empty
  // name is never found.
  std::string untouched = "x";
  EXPECT_FALSE(file.GetStream("", untouched));
  EXPECT_FALSE(file.GetStream("missing", untouched));
  EXPECT_EQ(untouched, "x");
}

TEST(NamedStreamFile, DamagedContainersFail) {
  const struct {
    const char* label;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"magic byte 0", WriteNamedStreamFile({}, NamedStreamOptions{.changed_magic_byte = 0, .count_field = {}}),
       kCorrupt},
      {"magic byte 7", WriteNamedStreamFile({}, NamedStreamOptions{.changed_magic_byte = 7, .count_field = {}}),
       kCorrupt},
      {"shorter than the magic", std::string("\x01\x02\x03", 3), kCorrupt},
      {"empty", std::string(), kCorrupt},
      {"negative size", WriteNamedStreamFile({{"a", "abc", -1}}), kCorrupt},
      {"size past the end", WriteNamedStreamFile({{"a", "abc", 4}}), kCorrupt},
      {"huge size", WriteNamedStreamFile({{"a", "abc", 0x7FFFFFFF}}), kCorrupt},
      {"negative count", WriteNamedStreamFile({}, NamedStreamOptions{.count_field = -1}), kCorrupt},
      {"count past the records", WriteNamedStreamFile({{"a", "b", {}}}, NamedStreamOptions{.count_field = 2}),
       kStreamReadError},
      {"no count", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x01", 9), kStreamReadError},
  };
  // Each case loads into a file that already holds "kept", so the check after the load shows
  // whether a failed load keeps the earlier records.
  for (const auto& c : cases) {
    TNamedStreamFile file;
    file.AddStream("kept", "content");
    try {
      file.LoadFromStream(c.bytes);
      // Reaching this line means the bytes loaded without throwing; any exception other than
      // FormatError also fails the test.
      ADD_FAILURE() << c.label << ": loaded";
    } catch (const FormatError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.label;
    }
    // A failed load must leave "kept" readable, so loading must not clear the old records before
    // the new bytes have been read.
    std::string kept;
    EXPECT_TRUE(file.GetStream("kept", kept)) << c.label << ": a failed load keeps the old content";
  }
}

// A case-equal AddStream replaces the record and takes the new spelling, so "ALPHA" holds
// "replaced". An empty name is not added, and RemoveStream("BETA") removes "beta" because case is
// ignored.
TEST(NamedStreamFile, SavesInIdentifierOrderAndLoadsBack) {
  TNamedStreamFile file;
  file.AddStream("zeta", std::string("\0\1\2", 3));
  file.AddStream("Alpha", "a");
  file.AddStream("beta", "b");
  file.AddStream("ALPHA", "replaced");
  file.AddStream("", "ignored");
  file.RemoveStream("BETA");
  EXPECT_EQ(file.Ids(), (std::vector<std::string>{"ALPHA", "zeta"}));

  // The saved bytes must equal the test writer's bytes for the same records in the same order, so
  // the saver and the writer agree byte for byte.
  const std::string saved = file.SaveToStream();
  EXPECT_EQ(saved, WriteNamedStreamFile({{"ALPHA", "replaced", {}}, {"zeta", std::string("\0\1\2", 3), {}}}));
  TNamedStreamFile loaded;
  loaded.LoadFromStream(saved);
  EXPECT_EQ(loaded.Ids(), file.Ids());
  std::string zeta;
  loaded.GetStream("ZETA", zeta);
  // The NUL bytes in zeta come back whole, so content is not cut at a zero byte.
  EXPECT_EQ(zeta, std::string("\0\1\2", 3));
}

}  // namespace
}  // namespace kestrune
