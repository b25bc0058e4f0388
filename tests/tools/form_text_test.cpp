// kvr-form's translations on their own: every integer width the stream format has written and
// read back unchanged, and values a property's type cannot take refused at their line.
#include "form_writer/form_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace kestrune {
namespace {

using ui::StreamValueTag;

// The tag written before a property's value: the byte after its name in the stream.
StreamValueTag TagOf(const std::string& stream, const std::string& property) {
  // A name is matched with its one-byte length in front, so "Tag" is sought as the byte 3 followed
  // by "Tag". This also keeps it from matching inside a longer name.
  const std::string name = std::string(1, static_cast<char>(property.size())) + property;
  const size_t at = stream.find(name);
  // A missing name, or one at the very end with no byte after it, gives kNull, so the caller's tag
  // check fails instead of reading past the stream.
  if (at == std::string::npos || at + name.size() >= stream.size()) return StreamValueTag::kNull;
  // The byte goes through uint8_t so that tag values above 127 do not sign-extend where char is
  // signed.
  return static_cast<StreamValueTag>(static_cast<uint8_t>(stream[at + name.size()]));
}

// The cases sit on each boundary: 127 and -128 are the last one-byte values and 128 and -129 the
// first two-byte ones, up to 2147483648, the first that needs eight bytes.
TEST(FormText, IntegersTakeTheNarrowestWidthAndReadBackUnchanged) {
  const struct {
    int64_t value;
    StreamValueTag tag;
  } cases[] = {
      {0, StreamValueTag::kInt8},
      {127, StreamValueTag::kInt8},
      {-128, StreamValueTag::kInt8},
      {128, StreamValueTag::kInt16},
      {-129, StreamValueTag::kInt16},
      {300, StreamValueTag::kInt16},
      {32767, StreamValueTag::kInt16},
      {-32768, StreamValueTag::kInt16},
      {32768, StreamValueTag::kInt32},
      {-32769, StreamValueTag::kInt32},
      {2147483647, StreamValueTag::kInt32},
      {2147483648, StreamValueTag::kInt64},
      {-3000000000, StreamValueTag::kInt64},
  };
  // Each value goes text to stream to components and back to text. The tag checks the width
  // chosen, the integer checks that the value survived it, and the final comparison checks that
  // the text is rebuilt byte for byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The two-space indent and final newline matter because FormatFormText's output is compared
    // with this text exactly.
    const std::string text = "object P: TscPanel\n  Tag = " + std::to_string(c.value) + "\nend\n";
    const std::string stream = tools::WriteComponentList(tools::ParseFormText(text, "form.txt"));
    EXPECT_EQ(TagOf(stream, "Tag"), c.tag);
    const auto read = ui::ReadComponentList(stream);
    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(read[0].properties.size(), 1u);
    EXPECT_EQ(read[0].properties[0].second.integer, c.value);
    EXPECT_EQ(tools::FormatFormText(read), text);
  }
}

// Negative 16-bit values and a 16-bit child position sit among other values of a nested stream:
// a width read wrongly would shift every byte after it.
TEST(FormText, ASixteenBitValueInsideANestedStreamKeepsWhatFollows) {
  // Left, Top and Width each need two bytes, and Left is negative. Caption and the child's [400]
  // position come after them in the stream.
  const std::string text =
      "object Bar: TscPanel\n"
      "  Left = -300\n"
      "  Top = 1000\n"
      "  Caption = 'after'\n"
      "  inherited Inner: TscLabel [400]\n"
      "    Width = 20000\n"
      "    Font.Size = 12\n"
      "  end\n"
      "end\n";
  const std::string stream = tools::WriteComponentList(tools::ParseFormText(text, "form.txt"));
  EXPECT_EQ(TagOf(stream, "Left"), StreamValueTag::kInt16);
  EXPECT_EQ(TagOf(stream, "Width"), StreamValueTag::kInt16);
  const auto read = ui::ReadComponentList(stream);
  // The whole text must come back unchanged, and CheckComponents must report nothing for what was
  // read.
  EXPECT_EQ(tools::FormatFormText(read), text);
  EXPECT_TRUE(tools::CheckComponents(read).empty());
}

// Each bad line is the third line of its text, so every message must start with "form.txt(3): ".
// Only the start is compared, so a case such as "Align = 9" may give just the leading part of its
// message.
TEST(FormText, RefusesAValueThePropertysTypeCannotTakeAtItsLine) {
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"Align = alTopp",
       "property Align (TAlign) takes one of alNone, alTop, alBottom, alLeft, alRight, alClient, "
       "alCustom, not 'alTopp'"},
      {"Align = 9", "property Align (TAlign) takes one of"},
      {"Height = 'tall'", "property Height (Integer) takes a whole number, not a text"},
      {"Height = tall", "property Height (Integer) takes a whole number, not 'tall'"},
      {"Visible = 'yes'", "property Visible (Boolean) takes True or False, not a text"},
      {"Color = clNoSuch", "property Color (TColor) takes a number or a colour name (clRed), not 'clNoSuch'"},
      {"Anchors = akLeft", "property Anchors (TAnchors) takes a set of akLeft, akTop, akRight, akBottom"},
      {"Anchors = [akLeft, akMiddle]",
       "property Anchors (TAnchors) takes a set of akLeft, akTop, akRight, akBottom, not 'akMiddle'"},
      {"Caption = 12", "property Caption (TCaption) takes a text ('...'), not the number 12"},
      {"Font.Size = 'big'", "property Size (Integer) takes a whole number, not a text"},
      {"PopupMenu = 'Menu'", "property PopupMenu (TPopupMenu) takes a component's name or nil, not a text"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("object P: TscPanel\n  Tag = 1\n  ") + c.line + "\nend\n";
    try {
      tools::ParseFormText(text, "form.txt");
      // Reached only when parsing does not throw.
      ADD_FAILURE() << c.line << " was taken";
    } catch (const FormatError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(std::string("form.txt(3): ") + c.message)) << c.line << "\n"
                                                                                                   << error.what();
    }
  }
  // What the shell does take, in each of its spellings.
  for (const char* line : {"Align = alClient", "Align = ALTOP", "Align = 2", "Color = clRed", "Color = $00FF00",
                           "Visible = False", "Anchors = []", "Caption = Ident", "PopupMenu = nil"}) {
    // These cover an enum name in another case (ALTOP), an enum by number, a colour in $ hex, an
    // empty set, a bare identifier as Caption and nil for a component reference.
    const std::string text = std::string("object P: TscPanel\n  ") + line + "\nend\n";
    EXPECT_NO_THROW(tools::ParseFormText(text, "form.txt")) << line;
  }
}

}  // namespace
}  // namespace kestrune
