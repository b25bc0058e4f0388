// The Base64 decoder: group lengths, the pad in its two places, and stops before the last group.
#include <gtest/gtest.h>

#include "package/base64.h"

namespace kestrune {
namespace {

TEST(Base64, DecodeTable) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJDRA==", "ABCD"},
      {"QUJDREVG", "ABCDEF"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"QUJDR", ""},      // 5 characters: not whole groups
      {"QUJ", ""},        // 3 characters
      {"QQ==QUJD", "A"},  // a pad before the last group ends the text there
      {"QUI=QUJD", "AB"},
      {"Q===", ""},   // a lone character completes no byte
      {"QU*D", "A"},  // any character outside the alphabet stops like the pad
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Decode(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kestrune
