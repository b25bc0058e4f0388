/*
 * Tests the Regex wrapper: Search from a start offset gives the match span and its groups, with
 * absent groups empty; ReplaceAll expands $n references; matching counts UTF-8 characters rather
 * than bytes, and case folding and word boundaries reach past ASCII; invalid UTF-8 subjects are
 * still searched; a malformed pattern throws an Error naming its offset.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace kestrune {
namespace {

TEST(RegexTest, SearchGivesGroupsAndMissingGroups) {
  const Regex regex("(a+)(x)?(b)");
  auto match = regex.Search("zzaab", 0);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->begin(), 2u);
  EXPECT_EQ(match->end(), 5u);
  EXPECT_EQ(match->Group(1), "aa");
  EXPECT_FALSE(match->Group(2));
  EXPECT_EQ(match->Group(3), "b");
  // The pattern has only three groups, so group 9 comes back empty instead of throwing.
  EXPECT_FALSE(match->Group(9));
  EXPECT_EQ(regex.Search("zzaab", 3)->begin(), 3u);
  // From offset 4 only "b" is left, and without an "a" before it nothing matches.
  EXPECT_FALSE(regex.Search("zzaab", 4));
  // A start offset past the subject's end gives no match rather than an error.
  EXPECT_FALSE(regex.Search("ab", 7));
}

TEST(RegexTest, ReplaceAllSupportsGroupsAndGrowsTheOutput) {
  const Regex regex("(\\w+)@(\\w+)");
  EXPECT_EQ(regex.ReplaceAll("a@b, c@d", "$2 at $1"), "b at a, d at c");
  const Regex each(".");
  // Each one-byte match becomes four bytes, so 100 inputs give 400 bytes and the output must grow
  // past the input's size.
  EXPECT_EQ(each.ReplaceAll(std::string(100, 'x'), "yyyy"), std::string(400, 'y'));
  EXPECT_EQ(each.ReplaceAll("", "y"), "");
}

TEST(RegexTest, WorksOnCharactersAndIgnoresCaseBeyondAscii) {
  const Regex dots("^.{3}$");
  EXPECT_TRUE(dots.Matches("\xC3\xA9t\xC3\xA9"));  // three characters, five bytes
  const Regex word("\xC3\x89T\xC3\x89", {.ignore_case = true});
  EXPECT_TRUE(word.Matches("\xC3\xA9t\xC3\xA9"));
  EXPECT_TRUE(Regex("\\bt\\b").Matches("\xC3\xA9 t \xC3\xA9"));
  EXPECT_FALSE(Regex("\\bt\\b").Matches("\xC3\xA9t\xC3\xA9"));  // letters beyond ASCII are word characters
}

TEST(RegexTest, InvalidUtf8SubjectIsSearchedNotRefused) {
  const Regex regex("b+");
  auto match = regex.Search(
      "a\xFF"
      "bb\xC3");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->Group(0), "bb");
  EXPECT_EQ(regex.ReplaceAll("\xFF"
                             "b\xFE",
                             "-"),
            "\xFF-\xFE");
}

TEST(RegexTest, BadPatternThrowsWithItsPosition) {
  try {
    Regex bad("(ab");
    FAIL() << "compiled";
  } catch (const Error& e) {
    // The group opened at offset 0 is still open at the pattern's end, offset 3, which is where
    // the error is reported.
    EXPECT_NE(std::string(e.what()).find("offset 3"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kestrune
