// Loading the runtime options document from the unpacked resource bytes, and reading options.
#include "publication/runtime_options.h"

#include <gtest/gtest.h>

#include "platform/xml/binary_xml.h"

namespace kestrune {
namespace {

// Encodes value in base-128 groups, low seven bits first, setting the high bit on every byte
// except the last. For 300 the loop writes 0xAC (44 with the high bit set) and leaves 2, so the
// result is the two bytes 0xAC 0x02. Values below 128 take a single byte.
std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  return out + static_cast<char>(value);
}
// An inline text entry is two zero varints, then the byte length of the text, then its bytes
// unchanged.
std::string Inline(std::string_view text) { return Varint(0) + Varint(0) + Varint(text.size()) + std::string(text); }
std::string Option(std::string_view name, std::string_view value) {
  return Varint(0) + Varint(1) + Varint(0) + Varint(1) + Inline(name) + Varint(0) + Varint(2) + Inline(value);
}
std::string WhiteSpace(uint64_t symbol_reference) { return Varint(14) + Varint(symbol_reference); }

// What the compiler writes: a root without a name, line breaks and tabs between the options.
std::string CompilerStyleOptions() {
  return std::string("$BXM") + Varint(2) + "none\x0A" + Varint(1) + Varint(0) + Varint(2) +
         "\r\n" +                                                                 // symbol 1: the layout text
         Varint(0) + Varint(5) + Varint(0) + Varint(0) + Varint(1) + Varint(0) +  // root, name: empty text
         WhiteSpace(2) + Option("DevToolsPort", "9222") + WhiteSpace(2) + Option("DeveloperTools", "True") +
         WhiteSpace(2) + Varint(16);
}

TEST(RuntimeOptionsTest, ReadsTheCompilerStyleBinaryDocument) {
  xml::Document options = NewRuntimeOptions();
  std::string problem;
  // The options document comes from NewRuntimeOptions. The problem text is streamed only to
  // explain a failed assertion.
  ASSERT_TRUE(LoadRuntimeOptions(options, CompilerStyleOptions(), &problem)) << problem;
  ASSERT_NE(options.Root(), nullptr);
  EXPECT_EQ(options.Root()->name(), "");
  EXPECT_EQ(ReadRuntimeOptionInteger(options, "DevToolsPort", 9000), 9222);
  EXPECT_TRUE(ReadRuntimeOptionBool(options, "DeveloperTools", false));
  // Options absent from the document give back the caller's default, whether bool, integer or
  // text.
  EXPECT_TRUE(ReadRuntimeOptionBool(options, "EnableMediaStream", true));
  EXPECT_EQ(ReadRuntimeOptionText(options, "cache", "ERROR"), "ERROR");
  EXPECT_EQ(ReadRuntimeOptionText(options, "DefLocale", "en-US"), "en-US");
}

TEST(RuntimeOptionsTest, ReadsTextToo) {
  xml::Document options = NewRuntimeOptions();
  // The same loader also takes the options as plain XML text, not only in the binary form.
  ASSERT_TRUE(LoadRuntimeOptions(options, "<zvpub>\n\t<LogSeverity>2</LogSeverity>\n</zvpub>"));
  EXPECT_EQ(ReadRuntimeOptionInteger(options, "LogSeverity", 99), 2);
}

TEST(RuntimeOptionsTest, EmptyOrDamagedBytesLeaveTheOptionsAsTheyWere) {
  // Dropping the last four bytes of the good document removes the 'e' of "True", the closing
  // whitespace node and the end marker. The stream then stops inside a text whose declared length
  // is four.
  const std::string good = CompilerStyleOptions();
  const struct {
    const char* name;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"empty resource", "", true},
      {"truncated", good.substr(0, good.size() - 4), false},
      {"version 3", std::string("$BXM") + Varint(3) + "none\x0A", false},
      {"broken text", "<zvpub>", false},
  };
  for (const auto& c : cases) {
    xml::Document options = NewRuntimeOptions();
    options.Root()->AppendElement("DeleteCache").SetValue("True");
    // The copy is taken after DeleteCache is added, so the check below shows that a failed load
    // changes nothing, not even options already present.
    const xml::Document before = options;
    std::string problem;
    EXPECT_EQ(LoadRuntimeOptions(options, c.bytes, &problem), c.loads) << c.name;
    EXPECT_EQ(options, before) << c.name;
    // A problem text is written exactly when loading fails. The empty resource counts as a
    // successful load that adds nothing.
    EXPECT_EQ(problem.empty(), c.loads) << c.name << ": " << problem;
  }
}

}  // namespace
}  // namespace kestrune
