// Readers of settings with an explicit default, and the search at any depth.
#include "publication/settings_reader.h"

#include <gtest/gtest.h>

#include "platform/xml/document.h"

namespace kestrune {
namespace {

// Only True or False in any letter case, or exactly "1" and "0", are recognized, after surrounding
// whitespace is trimmed. Every other text, including "", "01" and "Truex", returns the default,
// which is why each text is tried with both defaults.
TEST(SettingsReaderTest, BooleanTexts) {
  const struct {
    const char* text;
    bool if_default_false;
    bool if_default_true;
  } cases[] = {
      {"True", true, true},      {"TRUE", true, true},    {"true", true, true},    {"1", true, true},
      {" True\r\n", true, true}, {"False", false, false}, {"fALSE", false, false}, {"0", false, false},
      {"", false, true},         {"yes", false, true},    {"2", false, true},      {"-1", false, true},
      {"Truex", false, true},    {"01", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseBooleanText(c.text, false), c.if_default_false) << '"' << c.text << '"';
    EXPECT_EQ(ParseBooleanText(c.text, true), c.if_default_true) << '"' << c.text << '"';
  }
}

// Decimal digits with at most one sign and surrounding spaces are accepted within the 32-bit
// range. "2147483648" is one past INT32_MAX and falls back to -1, like hex, fractions and doubled
// signs, while INT32_MIN itself is accepted.
TEST(SettingsReaderTest, IntegerTexts) {
  const struct {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"9000", 9000},
      {" 42 ", 42},
      {"-7", -7},
      {"+3", 3},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"12abc", -1},
      {"", -1},
      {"0x10", -1},
      {"1.5", -1},
      {"+-3", -1},
      {"+", -1},
      {"-2147483648", INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntegerText(c.text, -1), c.expected) << '"' << c.text << '"';
}

TEST(SettingsReaderTest, MissingKeysAndNodesGiveTheDefault) {
  xml::Document settings;
  settings.LoadText(
      "<zvpub><general><dbe>True</dbe><SplashTimer>500</SplashTimer><Title>App</Title>"
      "<defhome/><mmutti>maybe</mmutti></general></zvpub>");
  const xml::Node* general = settings.Root()->FindElement("general");
  EXPECT_TRUE(ReadBoolSetting(general, "dbe", false));
  // A present element whose text cannot be read as a bool behaves like a missing key.
  EXPECT_TRUE(ReadBoolSetting(general, "mmutti", true));  // unreadable text keeps the default
  // A key with no element at all gives the default.
  EXPECT_FALSE(ReadBoolSetting(general, "rrouter", false));
  EXPECT_EQ(ReadIntegerSetting(general, "SplashTimer", 3000), 500);
  EXPECT_EQ(ReadIntegerSetting(general, "RuntimeVersion", 10000), 10000);
  EXPECT_EQ(ReadTextSetting(general, "Title", "Application"), "App");
  EXPECT_EQ(ReadTextSetting(general, "defhome", "x"), "");  // present and empty
  EXPECT_EQ(ReadTextSetting(general, "phpver", "5.4"), "5.4");
  // A null parent node is allowed and gives the default for every reader.
  EXPECT_EQ(ReadTextSetting(nullptr, "Title", "Application"), "Application");
  EXPECT_TRUE(ReadBoolSetting(nullptr, "SClickClose", true));
}

TEST(SettingsReaderTest, FindsTheFirstMatchingElementAtAnyDepth) {
  xml::Document settings;
  settings.LoadText(
      "<general><prochai><str name='b' val='top'/><group><str name='a' val='deep'/></group>"
      "<str name='a' val='later'/></prochai></general>");
  const xml::Node* prochai = settings.Root()->FindElement("prochai");
  // The search walks in document order. The 'a' nested inside group is therefore found before the
  // later 'a' that sits directly in prochai.
  const xml::Node* found = FindElementWithAttribute(prochai, "str", "name", "a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->AttributeValue("val"), "deep");
  // Attribute values are compared with case, so "A" finds nothing.
  EXPECT_EQ(FindElementWithAttribute(prochai, "str", "name", "A"), nullptr);
  // A null starting node yields null instead of failing.
  EXPECT_EQ(FindElementWithAttribute(nullptr, "str", "name", "a"), nullptr);
}

}  // namespace
}  // namespace kestrune
