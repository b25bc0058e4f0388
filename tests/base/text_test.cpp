/*
 * Tests the text helpers and ByteReader. UTF-8 converts to UTF-16 and back, and a byte that is not
 * valid UTF-8 becomes one character of the same value. UTF-8 validation refuses overlong and
 * surrogate forms. The tests also cover trimming, escaping control characters for log lines, and
 * the three slash helpers for folder paths. ByteReader reads little-endian values and refuses any
 * read past its end without moving.
 */
#include "base/text.h"
#include "base/log_text.h"

#include <gtest/gtest.h>

#include "base/byte_reader.h"

namespace kestrune {
namespace {

TEST(TextTest, Utf8RoundTripsThroughUtf16) {
  const std::string samples[] = {"", "abc", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const auto& s : samples) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s) << s;
  // A four-byte UTF-8 sequence lies beyond the 16-bit range, so UTF-16 needs a surrogate pair of
  // two units for it.
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);  // one surrogate pair
}

TEST(TextTest, InvalidUtf8IsReadOneCharacterPerByte) {
  EXPECT_FALSE(IsValidUtf8("\xE9"));
  // The lone byte 0xE9 is not valid UTF-8, so it is read as U+00E9 and the conversion still
  // succeeds.
  EXPECT_EQ(Utf8ToUtf16("a\xE9"
                        "b"),
            u"a\u00E9b");
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));      // overlong "/"
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
}

TEST(TextTest, TrimRemovesBlanksAndControls) {
  EXPECT_EQ(Trim("  \t FALSE\r\n"), "FALSE");
  // Control characters such as 0x01 are trimmed like blanks, so a string of only these becomes
  // empty.
  EXPECT_EQ(Trim(" \x01 "), "");
}

TEST(TextTest, EscapeControlCharactersKeepsALogLineOneLine) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"/a.php\r\n2026-01-01 forged line", "/a.php\\r\\n2026-01-01 forged line"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0bell\a\x1B\x7F", 11), "nul\\x00bell\\x07\\x1B\\x7F"},
      {"docs\\guide.htm?a=%0D", "docs\\guide.htm?a=%0D"},  // backslashes and escapes stay
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},          // UTF-8 passes untouched
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.text), c.expected) << c.expected;
}

TEST(TextTest, WithTrailingSlashAddsOneSlashAndLeavesNoFolderEmpty) {
  const struct {
    const char* folder;
    const char* expected;
  } cases[] = {
      {"", ""},  // no folder: a name appended stays relative, never "/name"
      {"/", "/"},
      {"a", "a/"},
      {"/run/user/1000", "/run/user/1000/"},
      {"/run/user/1000/", "/run/user/1000/"},
      {"a//", "a//"},             // slashes already there are not folded
      {"C:\\Data", "C:\\Data/"},  // only "/" counts as a separator
  };
  for (const auto& c : cases) EXPECT_EQ(WithTrailingSlash(c.folder), c.expected) << '"' << c.folder << '"';
  // Because an empty folder stays empty, appending a name gives "name" and not "/name".
  EXPECT_EQ(WithTrailingSlash("") + "name", "name");
}

TEST(TextTest, WithoutTrailingSlashKeepsTheRoot) {
  const struct {
    const char* folder;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {"///", "/"},  // the root however written
      {"a", "a"},
      {"/run/user/1000/", "/run/user/1000"},
      {"/run/user/1000//", "/run/user/1000"},
      {"a//b/", "a//b"},             // only the end is trimmed
      {"C:\\Data\\", "C:\\Data\\"},  // only "/" counts as a separator
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutTrailingSlash(c.folder), c.expected) << '"' << c.folder << '"';
}

TEST(TextTest, WithForwardSlashesTurnsEveryBackslash) {
  EXPECT_EQ(WithForwardSlashes(""), "");
  EXPECT_EQ(WithForwardSlashes("sub\\dir\\page.php"), "sub/dir/page.php");
  EXPECT_EQ(WithForwardSlashes("\\\\lead"), "//lead");
  EXPECT_EQ(WithForwardSlashes("a/b\\c"), "a/b/c");
}

TEST(ByteReaderTest, ReadsLittleEndianAndRefusesToReadPastTheEnd) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  ByteReader reader(bytes, sizeof bytes);
  // Bytes 0x01, 0x02 are read low byte first, giving 0x0201.
  EXPECT_EQ(reader.ReadU16(), 0x0201);
  // Only three bytes remain at position 2, so a four-byte read throws.
  EXPECT_THROW(reader.ReadU32(), FormatError);
  EXPECT_EQ(reader.position(), 2u);  // a failed read consumes nothing
  EXPECT_EQ(reader.ReadU8(), 0x03);
  // After reading 0x03 the reader is at position 3 of 5, so two bytes remain and skipping three
  // throws; seeking to 6 lies past the five bytes.
  EXPECT_THROW(reader.Skip(3), FormatError);
  EXPECT_THROW(reader.Seek(6), FormatError);
}

}  // namespace
}  // namespace kestrune
