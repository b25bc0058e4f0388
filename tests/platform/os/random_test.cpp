/*
 * Checks Guid::New values through their text forms: the braced upper-case form must match a
 * version-four pattern whose variant digit is 8 to B, and the dashed and plain hex forms must
 * carry the same digits in lower case.
 */
#include "platform/os/system/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kestrune::os {
namespace {

TEST(GuidTest, TextFormsCarryTheSameRandomVersionFourValue) {
  Guid guid = Guid::New();
  const std::string windows = guid.ToString();
  EXPECT_TRUE(std::regex_match(
      windows, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
      << windows;
  const std::string dashed = guid.ToLowerDashed();
  EXPECT_EQ(dashed.size(), 36u);
  EXPECT_TRUE(std::regex_match(dashed, std::regex("[0-9a-f-]{36}"))) << dashed;
  std::string upper_dashed;
  for (char c : dashed) upper_dashed.push_back(static_cast<char>(std::toupper(c)));
  // Upper-casing the dashed form and adding braces must give back the braced form exactly, which
  // ties both renderings to one value.
  EXPECT_EQ("{" + upper_dashed + "}", windows);
  std::string hex = dashed;
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  EXPECT_EQ(guid.ToLowerHex(), hex);
}

TEST(GuidTest, NewGuidsDiffer) {
  std::set<std::string> seen;
  // A thousand fresh values must all differ; any repeat would leave the set smaller than 1000.
  for (int i = 0; i < 1000; ++i) seen.insert(Guid::New().ToLowerHex());
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kestrune::os
