/*
 * Tests the form stream reader on byte streams built with FormStreamWriter. One stream uses every
 * value kind, collections and nested children, and the test checks each decoded field. A stream
 * without its closing marker must still read. Damaged streams must raise FormatError.
 * FormStreamLimits must bound depth, component count, property count and total size. Prop looks up
 * a property by name, and ExtendedToDouble is checked on its own.
 */
#include "platform/ui/form_stream_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/platform/ui/form_stream_writer.h"

namespace kestrune::ui {
namespace {

using testing::FormStreamWriter;
using Kind = StreamValue::Kind;

// Scans the list in stream order and returns the first property with that name. On a miss it
// records a non-fatal failure and returns a shared default value, so the test keeps running
// without a dangling reference.
const StreamValue& Prop(const StreamComponent& c, const std::string& name) {
  for (const auto& [n, v] : c.properties)
    if (n == name) return v;
  static const StreamValue missing;
  ADD_FAILURE() << "no property " << name;
  return missing;
}

// 1.5 as an x87 extended number: mantissa 0xC000000000000000, exponent 16383.
constexpr uint8_t kOnePointFive[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F};

// Builds two top-level components, Panel1 and Popup. Panel1 carries one property of each writer
// kind and a two-item collection. Its children are Button1, which holds Label1, and Bevel1, which
// has a child position. Height and Tag are negative so that the 16- and 32-bit readers are checked
// for sign.
std::string EveryTagStream() {
  FormStreamWriter w;
  w.Begin("TscPanel", "Panel1")
      .Int8("Left", -5)
      .Int16("Top", 300)
      .Int16("Height", -300)
      .Int32("Width", 70000)
      .Int32("Tag", -70000)
      .Int64("Big", int64_t{1} << 40)
      .Extended("Ext", kOnePointFive)
      .Single("Single", 0.25f)
      .Double("Double", -2.5)
      .Double("Date", 45000.5, 17)
      .Currency("Money", 123456)
      .String("Caption", "Caf\xE9 \x80")
      .LString("Long", std::string(300, 'x'))
      .Utf8("Utf8", "\xC3\xA9t\xC3\xA9")
      .WString("Wide", u"\u00e9\U0001F600")
      .Ident("Color", "clRed")
      .Bool("Visible", false)
      .Bool("Enabled", true)
      .Nil("PopupMenu")
      .Binary("Bitmap", std::string("\x00\x01\x02", 3))
      .Set("Anchors", {"akLeft", "akTop"})
      .IntList("Numbers", {1, 2, 3})
      .String("Font.Name", "Tahoma")
      .BeginCollection("Tabs")
      .BeginItem()
      .String("Caption", "First")
      .EndItem()
      .BeginItem(7)
      .String("Caption", "Second")
      .Ident("Page", "Page2")
      .EndItem()
      .EndCollection()
      .EndProperties();
  w.BeginChild("TscButton", "Button1").String("Caption", "OK").EndProperties();
  // Label1 is opened before Button1 is ended, so it becomes Button1's child rather than Panel1's.
  w.BeginChild("TLabel", "Label1").EndProperties().EndComponent();
  w.EndComponent();  // Button1
  // ChildPos is written before the child begins, and the reader reports it through has_child_pos
  // and child_pos on Bevel1.
  w.ChildPos(3).BeginChild("TBevel", "Bevel1").EndProperties().EndComponent();
  w.EndComponent();  // Panel1
  w.Begin("TPopupMenu", "Popup").EndProperties().EndComponent();
  // The closing marker of the list; the next test shows the reader also accepts a stream without
  // it.
  w.EndList();
  return w.bytes();
}

TEST(FormStreamReaderTest, ReadsEveryValueTagCollectionsAndNestedComponents) {
  const auto list = ReadComponentList(EveryTagStream());
  ASSERT_EQ(list.size(), 2u);
  const StreamComponent& panel = list[0];
  EXPECT_EQ(panel.class_name, "TscPanel");
  EXPECT_EQ(panel.name, "Panel1");
  EXPECT_EQ(Prop(panel, "Left").integer, -5);
  EXPECT_EQ(Prop(panel, "Top").integer, 300);
  EXPECT_EQ(Prop(panel, "Width").integer, 70000);
  // Each width of integer is signed.
  EXPECT_EQ(Prop(panel, "Height").integer, -300);
  EXPECT_EQ(Prop(panel, "Tag").integer, -70000);
  EXPECT_EQ(Prop(panel, "Big").integer, int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(Prop(panel, "Ext").number, 1.5);
  EXPECT_DOUBLE_EQ(Prop(panel, "Single").number, 0.25);
  EXPECT_DOUBLE_EQ(Prop(panel, "Double").number, -2.5);
  EXPECT_DOUBLE_EQ(Prop(panel, "Date").number, 45000.5);
  // Currency is stored scaled by 10000: 123456 / 10000 = 12.3456.
  EXPECT_DOUBLE_EQ(Prop(panel, "Money").number, 12.3456);
  // 8-bit strings are Windows-1252: e-acute and the euro sign.
  EXPECT_EQ(Prop(panel, "Caption").text, "Caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(Prop(panel, "Long").text, std::string(300, 'x'));
  EXPECT_EQ(Prop(panel, "Utf8").text, "\xC3\xA9t\xC3\xA9");
  // The second code point lies above the 16-bit range, so it is written as a surrogate pair and
  // must come back as one four-byte UTF-8 sequence.
  EXPECT_EQ(Prop(panel, "Wide").text, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(Prop(panel, "Color").kind, Kind::kIdent);
  EXPECT_EQ(Prop(panel, "Color").text, "clRed");
  EXPECT_EQ(Prop(panel, "Visible").kind, Kind::kBoolean);
  // Booleans keep kind kBoolean but carry their value in integer, 0 or 1.
  EXPECT_EQ(Prop(panel, "Visible").integer, 0);
  EXPECT_EQ(Prop(panel, "Enabled").integer, 1);
  EXPECT_EQ(Prop(panel, "PopupMenu").kind, Kind::kNil);
  EXPECT_EQ(Prop(panel, "Bitmap").text, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(Prop(panel, "Anchors").members, (std::vector<std::string>{"akLeft", "akTop"}));
  ASSERT_EQ(Prop(panel, "Numbers").list.size(), 3u);
  EXPECT_EQ(Prop(panel, "Numbers").list[2].integer, 3);
  EXPECT_EQ(Prop(panel, "Font.Name").text, "Tahoma");
  const StreamValue& tabs = Prop(panel, "Tabs");
  ASSERT_EQ(tabs.items.size(), 2u);
  // An item begun without an order leaves has_order false; BeginItem(7) sets both has_order and
  // order.
  EXPECT_FALSE(tabs.items[0].has_order);
  EXPECT_TRUE(tabs.items[1].has_order);
  EXPECT_EQ(tabs.items[1].order, 7);
  // Item properties keep stream order, so index 1 is Page, written after Caption.
  EXPECT_EQ(tabs.items[1].properties[1].second.text, "Page2");

  ASSERT_EQ(panel.children.size(), 2u);
  EXPECT_EQ(panel.children[0].name, "Button1");
  ASSERT_EQ(panel.children[0].children.size(), 1u);
  EXPECT_EQ(panel.children[0].children[0].class_name, "TLabel");
  EXPECT_TRUE(panel.children[1].has_child_pos);
  EXPECT_EQ(panel.children[1].child_pos, 3);
  EXPECT_EQ(list[1].class_name, "TPopupMenu");
}

// Without the closing marker, the end of input ends the list. ReadSingleComponent returns that one
// component.
TEST(FormStreamReaderTest, AStreamWithoutTheClosingMarkerIsStillWhole) {
  FormStreamWriter w;
  w.Begin("TscButton", "B").EndProperties().EndComponent();
  EXPECT_EQ(ReadComponentList(w.bytes()).size(), 1u);
  EXPECT_EQ(ReadSingleComponent(w.bytes()).name, "B");
}

// Each case must throw FormatError, and the label in what names the failing case in the test
// output.
TEST(FormStreamReaderTest, DamagedStreamsAreRefusedWithAReason) {
  const std::string good = EveryTagStream();
  struct Case {
    const char* what;
    std::string bytes;
  };
  FormStreamWriter bad_tag;
  bad_tag.Begin("TscButton", "B").Name("X").Tag(99).EndProperties().EndComponent().EndList();
  FormStreamWriter huge_length;
  // The declared length is far larger than the three bytes that follow it.
  huge_length.Begin("TscButton", "B").Name("X").Tag(12).Raw(int32_t{0x7FFFFFF0}, 4).Bytes("abc");
  FormStreamWriter negative_length;
  negative_length.Begin("TscButton", "B").Name("X").Tag(10).Raw(int32_t{-1}, 4);
  FormStreamWriter wide_too_long;
  // The declared length of 1000 is followed by only two bytes.
  wide_too_long.Begin("TscButton", "B").Name("X").Tag(18).Raw(int32_t{1000}, 4).Bytes("ab");
  FormStreamWriter no_class;
  no_class.Begin("", "B").EndProperties().EndComponent().EndList();
  FormStreamWriter item_without_list;
  item_without_list.Begin("TscToolPager", "P").BeginCollection("Tabs").Tag(6).EndList();
  FormStreamWriter trailing;
  trailing.Begin("TscButton", "B").EndProperties().EndComponent().EndList().Bytes("junk");
  // The "no signature" case swaps the first four bytes. The two cut cases drop half the stream or
  // its last two bytes.
  const Case cases[] = {
      {"empty", ""},
      {"no signature", "TPF1" + good.substr(4)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"cut before the last byte", good.substr(0, good.size() - 2)},
      {"unknown value tag", bad_tag.bytes()},
      {"length past the end", huge_length.bytes()},
      {"negative length", negative_length.bytes()},
      {"wide string past the end", wide_too_long.bytes()},
      {"component without class", no_class.bytes()},
      {"collection item without list", item_without_list.bytes()},
      {"bytes after the list", trailing.bytes()},
  };
  // Each case must fail with FormatError; any other exception type or a normal return fails the
  // test.
  for (const Case& c : cases) EXPECT_THROW(ReadComponentList(c.bytes), FormatError) << c.what;
}

// Nesting depth, component count, property count and stream size each have a limit in
// FormStreamLimits, and going past any one of them must throw.
TEST(FormStreamReaderTest, NestingCountsAndSizeAreBounded) {
  // Components nested deeper than the limit.
  FormStreamWriter deep;
  deep.Begin("TscPanel", "P0").EndProperties();
  // P0 plus P1 to P79 gives 80 panels, each one inside the one before. That passes the default
  // depth limit but stays under 100.
  for (int i = 1; i < 80; ++i) deep.BeginChild("TscPanel", "P" + std::to_string(i)).EndProperties();
  // Eighty ends close every panel, so the only fault in the stream is its depth.
  for (int i = 0; i < 80; ++i) deep.EndComponent();
  deep.EndList();
  EXPECT_THROW(ReadComponentList(deep.bytes()), FormatError);
  FormStreamLimits roomy;
  roomy.max_component_depth = 100;
  EXPECT_NO_THROW(ReadComponentList(deep.bytes(), roomy));

  // Lists inside lists, each one byte: a small stream that would recurse without end.
  std::string lists = "TPF0";
  lists += "\x01P\x01Q";
  lists += std::string(100000, '\x01');
  // The list depth must be bounded too, so the reader throws instead of descending 100000 levels.
  EXPECT_THROW(ReadComponentList(lists), FormatError);

  // few is reset to defaults before each check, so only one limit is tightened at a time. The
  // stream has five components (Panel1, Button1, Label1, Bevel1, Popup), Panel1 alone has far more
  // than five properties, and the 300-byte Long string alone is over 100 bytes.
  FormStreamLimits few;
  few.max_components = 3;
  EXPECT_THROW(ReadComponentList(EveryTagStream(), few), FormatError);
  few = {};
  few.max_properties = 5;
  EXPECT_THROW(ReadComponentList(EveryTagStream(), few), FormatError);
  few = {};
  few.max_stream_bytes = 100;
  EXPECT_THROW(ReadComponentList(EveryTagStream(), few), FormatError);
}

TEST(FormStreamReaderTest, ExtendedNumbersConvert) {
  const uint8_t zero[10] = {};
  // Results are compared exactly. The last case expects a value outside double's range to become
  // infinity rather than be refused.
  EXPECT_EQ(ExtendedToDouble(zero), 0.0);
  const uint8_t minus_two[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0};
  EXPECT_EQ(ExtendedToDouble(minus_two), -2.0);
  const uint8_t huge[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0x7F};
  EXPECT_TRUE(std::isinf(ExtendedToDouble(huge)));
}

}  // namespace
}  // namespace kestrune::ui
