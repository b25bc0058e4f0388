/*
 * Checks how a command line is split into tokens and how parameters are picked from it. The helper
 * feeds NextCommandLineToken its own returned position until the text runs out.
 * GetCommandLineParam is tested both on a given line and on the current line, which
 * SetCurrentCommandLine replaces.
 */
#include "publication/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/os/system/process_info.h"

namespace kestrune {
namespace {

// A call that reaches the end with an empty token ends the list, so trailing blanks add no empty
// final token.
std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string token;
  for (size_t position = 0; position < text.size();) {
    size_t next = NextCommandLineToken(text, position, token);
    if (next >= text.size() && token.empty()) break;
    tokens.push_back(token);
    position = next;
  }
  return tokens;
}

// Quotes only group characters: a"b c"d becomes one token without the quotes. Empty quote pairs
// give no token, an unterminated quote runs to the end, and tab, CR and newline count as blanks.
TEST(CommandLineTest, TokensSplitAtBlanksAndGroupByQuotes) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"\"/opt/my app/kestrune\" page \"http://x/a b\"", {"/opt/my app/kestrune", "page", "http://x/a b"}},
      {"  prog  \"\"  \"\" ", {"prog"}},
      {"a\"b c\"d e", {"ab cd", "e"}},
      {"prog \"unterminated run", {"prog", "unterminated run"}},
      {"\t\r\nx", {"x"}},
      {"", {}},
      {"\xC3\xA4pfel b", {"\xC3\xA4pfel", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
}

// A run longer than kMaxCommandLineToken is cut at that length, and the remainder becomes the next
// token.
TEST(CommandLineTest, ALongTokenEndsAtItsLimitAndTheRestStartsTheNext) {
  std::string text(kMaxCommandLineToken + 3, 'a');
  auto tokens = Tokens(text);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].size(), kMaxCommandLineToken);
  EXPECT_EQ(tokens[1], "aaa");

  // The limit counts characters: a two-byte letter is not cut in half.
  std::string wide;
  for (size_t i = 0; i < kMaxCommandLineToken + 1; ++i) wide += "\xC3\xA4";
  tokens = Tokens(wide);
  ASSERT_EQ(tokens.size(), 2u);
  // With two-byte characters the first token holds twice the limit in bytes.
  EXPECT_EQ(tokens[0].size(), 2 * kMaxCommandLineToken);
  EXPECT_EQ(tokens[1], "\xC3\xA4");
}

TEST(CommandLineTest, ParametersCountFromTheProgramAsWritten) {
  const std::string line = "kestrune page \"http://x/a b\"";
  struct Case {
    int n;
    std::string expected;
  };
  // Index 0 returns the path passed in, not the program as written on the line. Indexes below 0 or
  // past the last token give the empty string.
  const Case cases[] = {{-1, ""}, {0, "/opt/app/kestrune"}, {1, "page"}, {2, "http://x/a b"}, {3, ""}};
  for (const auto& c : cases) EXPECT_EQ(GetCommandLineParam(c.n, line, "/opt/app/kestrune"), c.expected) << c.n;
  EXPECT_EQ(GetCommandLineParam(1, "kestrune", "/x"), "");
}

TEST(CommandLineTest, TheCurrentCommandLineCanBeReplaced) {
  SetCurrentCommandLine(os::FormatCommandLine({"/opt/my app/kestrune", "first arg"}));
  EXPECT_EQ(GetCommandLineParam(1), "first arg");
  // Parameter 0 of the current line comes from the running executable's path, not from the first
  // token.
  EXPECT_EQ(GetCommandLineParam(0), os::ExecutablePath().string());
  SetCurrentCommandLine("other page");
  EXPECT_EQ(GetCommandLineParam(1), "page");
  // Leaves the current command line empty again for later tests.
  SetCurrentCommandLine("");
}

}  // namespace
}  // namespace kestrune
