// Binary document form: hand-assembled streams for the reader, exact bytes from the writer,
// round trips of every node kind and damaged streams.
#include "platform/xml/binary_xml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune::xml {
namespace {

// Assembles a stream by hand, so a mistake shared by writer and reader cannot hide.
class Bytes {
 public:
  Bytes& Raw(std::string_view bytes) {
    out_ += bytes;
    return *this;
  }
  // Appends an unsigned varint, seven bits per byte with the lowest group first and the high bit
  // set on every byte but the last. For example, 300 becomes 0xAC then 0x02, and any value below
  // 0x80 takes one byte.
  Bytes& V(uint64_t value) {
    while (value >= 0x80) {
      out_ += static_cast<char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    out_ += static_cast<char>(value);
    return *this;
  }
  // The length counts bytes, not characters.
  Bytes& Symbol(std::string_view text) { return V(0).V(text.size()).Raw(text); }  // style, length, bytes
  Bytes& Inline(std::string_view text) { return V(0).Symbol(text); }              // reference 0 + symbol
  // The header is the cookie, the version as a varint, the coder name and one closing byte;
  // version 2 with coder "none" is what the writer emits.
  Bytes& Header(uint64_t version = 2, std::string_view coder = "none") {
    return Raw("$BXM").V(version).Raw(coder).Raw("\x0A");
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// An element record as these tests lay it out: node type, SubNodeCount, DirectNodeCount,
// ValueIndex+1, a name reference, then a closing style. A reference of 0 means an inline symbol
// follows, and node type 16 ends the stream.
TEST(BinaryXmlReadTest, EmptyTableAndOneInlineNamedElement) {
  const std::string stream = Bytes()
                                 .Header()
                                 .V(0)  // no symbols
                                 .V(0)
                                 .V(0)
                                 .V(0)
                                 .V(0)  // element, SubNodeCount, DirectNodeCount, ValueIndex+1
                                 .Inline("options")
                                 .V(0)  // closing style
                                 .V(16)
                                 .str();
  const Document document = ReadBinaryXml(stream);
  // The lone element is the only top-level node, so it is also the root.
  ASSERT_EQ(document.nodes().size(), 1u);
  const Node* root = document.Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name(), "options");
  EXPECT_TRUE(root->children().empty());
  EXPECT_TRUE(root->attributes().empty());
}

// SubNodeCount of r counts its attribute plus its three children (4), while DirectNodeCount counts
// only the attribute (1). A nonzero reference n names symbol ID n-1, so reference 2 is "item" and
// reference 1 is the empty text.
TEST(BinaryXmlReadTest, TableSymbolsInlineSymbolsAndNesting) {
  // <r k='v'><item>x</item><item/></r>, "item" from the table (ID 1), the empty text as ID 0,
  // an inline symbol taking the next free ID (2) and referenced again afterwards.
  const std::string stream = Bytes()
                                 .Header(1)  // versions below 2 are read alike
                                 .V(1)
                                 .Symbol("item")
                                 .V(0)
                                 .V(4)
                                 .V(1)
                                 .V(0)
                                 .Inline("r")
                                 .V(1)  // ID 2 := "r"
                                 .V(1)
                                 .Inline("k")
                                 .Inline("v")
                                 .V(1)  // IDs 3, 4
                                 .V(0)
                                 .V(1)
                                 .V(0)
                                 .V(1)
                                 .V(2)
                                 .V(0)  // item: 1 child, value index 0
                                 .V(2)
                                 .V(4)  // text: reference to ID 3 ("k")
                                 .V(0)
                                 .V(0)
                                 .V(0)
                                 .V(0)
                                 .V(2)
                                 .V(2)  // item, closed
                                 .V(14)
                                 .V(1)  // white space: the empty text
                                 .V(16)
                                 .str();
  // The byte after an attribute's name and text is its quote style, and 1 reads back as single
  // quotes. On elements, closing style 1 reads as full and 2 as closed.
  const Document document = ReadBinaryXml(stream);
  const Node* root = document.Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name(), "r");
  EXPECT_EQ(root->closing_style(), ClosingStyle::kFull);
  ASSERT_EQ(root->attributes().size(), 1u);
  EXPECT_EQ(root->attributes()[0]->name(), "k");
  EXPECT_EQ(root->attributes()[0]->text(), "v");
  EXPECT_EQ(root->attributes()[0]->quote_style(), QuoteStyle::kSingle);
  ASSERT_EQ(root->children().size(), 3u);
  EXPECT_EQ(root->children()[0]->name(), "item");
  // Value index 0 points at item's only sub-node, a text whose reference 4 resolves to ID 3, the
  // inline "k" from the attribute name.
  EXPECT_EQ(root->children()[0]->Value(), "k");
  EXPECT_EQ(root->children()[1]->closing_style(), ClosingStyle::kClosed);
  EXPECT_EQ(root->children()[2]->type(), NodeType::kWhiteSpace);
  EXPECT_EQ(root->children()[2]->text(), "");
}

// Expected layout: SubNodeCount 2 (attribute, then text), DirectNodeCount 1 and ValueIndex+1 of 2,
// so the value is sub-node 1. The attribute follows with quote style 0, then the text node of type
// 2. Nothing repeats, so the table is empty and every symbol is inline.
TEST(BinaryXmlWriteTest, ElementWithAttributeAndValueHasTheExactLayout) {
  Document document("a");
  document.Root()->SetAttribute("k", "v");
  document.Root()->SetValue("t");
  const std::string expected = Bytes()
                                   .Header()
                                   .V(0)
                                   .V(0)
                                   .V(2)
                                   .V(1)
                                   .V(2)
                                   .Inline("a")
                                   .V(0)
                                   .V(1)
                                   .Inline("k")
                                   .Inline("v")
                                   .V(0)
                                   .V(2)
                                   .Inline("t")
                                   .V(16)
                                   .str();
  EXPECT_EQ(WriteBinaryXml(document), expected);
}

TEST(BinaryXmlWriteTest, NameUsedFortyTimesIsOneSymbolAndValuesUsedOnceAreInline) {
  Document document("list");
  for (int i = 0; i < 40; ++i) document.Root()->AppendElement("entry").SetValue("value" + std::to_string(i));
  const std::string bytes = WriteBinaryXml(document);

  Bytes start;
  // The stream must open with a one-entry table holding "entry", so forty element names cost a
  // single copy of that text.
  start.Header().V(1).Symbol("entry");
  EXPECT_EQ(bytes.substr(0, start.str().size()), start.str());
  size_t occurrences = 0;
  // Counting every match across the whole stream shows that no element repeats the name inline.
  for (size_t at = bytes.find("entry"); at != std::string::npos; at = bytes.find("entry", at + 1)) ++occurrences;
  EXPECT_EQ(occurrences, 1u);
  // Each element refers to symbol 1 as 2; each value is written inline once.
  const std::string first_entry = Bytes().V(0).V(1).V(0).V(1).V(2).V(0).V(2).Inline("value0").str();
  EXPECT_NE(bytes.find(first_entry), std::string::npos);
  // Reading back equal shows that table references and inline values resolve to the same document.
  EXPECT_EQ(ReadBinaryXml(bytes), document);
}

// Table order decides the IDs, so the most used name gets the smallest reference. Ties go by first
// appearance in document order, and a name used once stays out of the table.
TEST(BinaryXmlWriteTest, MoreUsedSymbolsComeFirstAndEqualCountsKeepFirstUse) {
  Document document("root");
  Node& root = *document.Root();
  for (const char* name : {"b", "a", "c", "a", "b", "c", "c"}) root.AppendElement(name);
  // c: 3 uses; b and a: 2 each, b used first; root: once, inline.
  const std::string table = Bytes().Header().V(3).Symbol("c").Symbol("b").Symbol("a").str();
  const std::string bytes = WriteBinaryXml(document);
  // The table is compared byte for byte right after the header, so any other order or membership
  // fails.
  EXPECT_EQ(bytes.substr(0, table.size()), table);
  EXPECT_EQ(ReadBinaryXml(bytes), document);
}

// Builds one document holding every node kind plus awkward content: a doctype with both literals
// and DTD children, several quote and closing styles, white space with a CR, multi-byte names,
// text that needs escaping in text XML, and a CDATA holding "]]>". Names such as "root" and "a"
// recur, so both table and inline symbols appear.
Document EveryNodeKind() {
  Document document;
  auto declaration = std::make_unique<Node>(NodeType::kDeclaration);
  declaration->SetAttribute("version", "1.0");
  declaration->SetAttribute("encoding", "UTF-8");
  document.Append(std::move(declaration));
  auto style = std::make_unique<Node>(NodeType::kStyleSheet);
  style->SetAttribute("href", "s.css");
  document.Append(std::move(style));

  auto doctype = std::make_unique<Node>(NodeType::kDocType, "root", "PUBLIC");
  // The two literals carry different quote styles, so swapping them would be detected.
  doctype->system_literal() = {"root.dtd", QuoteStyle::kSingle};
  doctype->public_literal() = {"-//K//Root//EN", QuoteStyle::kDouble};
  // Each DTD declaration kind gets a text child, so none of them has a sub-node count of zero.
  for (NodeType t : {NodeType::kDtdElement, NodeType::kDtdAttList, NodeType::kDtdEntity, NodeType::kDtdNotation})
    doctype->Append(std::make_unique<Node>(t, "root")).AppendText("ANY");
  doctype->Append(std::make_unique<Node>(NodeType::kConditionalSection, "", "INCLUDE["));
  auto quoted = std::make_unique<Node>(NodeType::kQuotedText, "", "q");
  quoted->set_quote_style(QuoteStyle::kSingle);
  doctype->Append(std::move(quoted));
  document.Append(std::move(doctype));
  document.Append(std::make_unique<Node>(NodeType::kComment, "", " before "));

  Node& root = document.Append(std::make_unique<Node>(NodeType::kElement, "root"));
  root.SetAttribute("a", "1").set_quote_style(QuoteStyle::kSingle);
  root.SetAttribute("empty", "");
  root.AppendText("\r\n\t", NodeType::kWhiteSpace);
  Node& child = root.AppendElement(
      "Gr\xC3\xBC\xC3\x9F"
      "e");
  child.SetValue("caf\xC3\xA9 & <tea>");
  child.set_closing_style(ClosingStyle::kFull);
  root.AppendElement("closed").set_closing_style(ClosingStyle::kClosed);
  // Text XML cannot hold "]]>" inside a single CDATA section, yet the binary form must keep it as
  // one node.
  root.AppendText("data ]]> here", NodeType::kCData);
  root.AppendText("note", NodeType::kComment);
  root.AppendText("target some data", NodeType::kInstruction);
  // The innermost element reuses "a" and "1", already an attribute name and value on root.
  Node& deep = root.AppendElement("a").AppendElement("b").AppendElement("c");
  deep.SetAttribute("a", "1");
  deep.SetValue("1");
  document.Append(std::make_unique<Node>(NodeType::kComment, "", "after"));
  return document;
}

TEST(BinaryXmlRoundTripTest, EveryNodeKindSurvivesWritingAndReading) {
  const Document original = EveryNodeKind();
  const std::string bytes = WriteBinaryXml(original);
  const Document read = ReadBinaryXml(bytes);
  EXPECT_EQ(read, original);
  // Writing what was read must reproduce the same bytes, so the writer's output depends only on
  // the document's content.
  EXPECT_EQ(WriteBinaryXml(read), bytes);
}

// Every strict prefix, including the empty one, must throw FormatError: the last byte is the end
// marker, so each shorter stream stops inside the header, a symbol or a node.
TEST(BinaryXmlRoundTripTest, EveryPrefixOfAValidStreamFailsCleanly) {
  const std::string bytes = WriteBinaryXml(EveryNodeKind());
  for (size_t length = 0; length < bytes.size(); ++length)
    EXPECT_THROW(ReadBinaryXml(bytes.substr(0, length)), FormatError) << "prefix of " << length << " bytes";
}

// Each byte is overwritten in turn with six values, among them 0x10 (the end-marker type) and 0x80
// (a lone continuation bit). Any exception other than FormatError counts as a failure.
TEST(BinaryXmlRoundTripTest, AnyChangedByteEitherReadsOrFailsCleanly) {
  const std::string bytes = WriteBinaryXml(EveryNodeKind());
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (uint8_t value : {0x00, 0x01, 0x10, 0x7F, 0x80, 0xFF}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(value);
      // Either a clean error, or a document that writes and reads back as itself.
      std::optional<Document> read;
      try {
        read = ReadBinaryXml(damaged);
      } catch (const FormatError&) {
        continue;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "byte " << at << " = " << int{value} << ": " << e.what();
        continue;
      }
      // The second read is compared with the damaged document that was read, not with the
      // undamaged original.
      EXPECT_EQ(ReadBinaryXml(WriteBinaryXml(*read)), *read) << "byte " << at << " = " << int{value};
    }
  }
}

TEST(BinaryXmlReadTest, DamagedStreamsFailWithAClearError) {
  // Writes a complete empty element named r, for cases that need a well-formed node before the
  // fault.
  const auto element = [](Bytes& b) -> Bytes& { return b.V(0).V(0).V(0).V(0).Inline("r").V(0); };
  struct Case {
    const char* name;
    std::string bytes;
    const char* message_part;
  };
  // Each case has its own builder because every chain appends to the object it starts from.
  Bytes b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11;
  // In the reference case only IDs 0 and 1 exist, so reference 3 asks for ID 2. The overlong
  // varint sets the continuation bit on four bytes, which demands a fifth. The end-marker case
  // declares two sub-nodes that never come.
  const Case cases[] = {
      {"version 3", b1.Header(3).str(), "version 3"},
      {"coder other than none", b2.Header(2, "zlib").V(0).V(16).str(), "coder"},
      {"reference past the symbol table", b3.Header().V(1).Symbol("x").V(0).V(0).V(0).V(0).V(3).V(0).V(16).str(),
       "past the symbol table"},
      {"node type above 16", element(b4.Header().V(0)).V(17).str(), "node type 17"},
      {"overlong varint", b5.Header().V(0).Raw("\x80\x80\x80\x80\x00").str(), "longer than four bytes"},
      {"no end marker", element(b6.Header().V(0)).str(), "ends inside"},
      {"end marker inside an element", b7.Header().V(0).V(0).V(2).V(0).V(0).Inline("r").V(0).V(16).str(),
       "still expects 2"},
      {"attribute at the top level", b8.Header().V(0).V(1).Inline("a").Inline("b").V(0).V(16).str(),
       "outside any element"},
      {"more attributes than children", b9.Header().V(0).V(0).V(1).V(2).V(0).Inline("r").V(0).V(16).str(),
       "DirectNodeCount"},
      {"symbol longer than the data", b10.Header().V(1).V(0).V(1000).Raw("abc").str(), "runs past the end"},
      {"wrong cookie", b11.Raw("$BXN").V(2).Raw("none\x0A").V(0).V(16).str(), "$BXM"},
  };
  // Only the quoted part is searched for, so the wording around it may change.
  for (const auto& c : cases) {
    try {
      ReadBinaryXml(c.bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// Each level is an element named by symbol 1 with one sub-node, except the innermost with none,
// giving 300 levels. The default Limits reject this, while a max_depth of 1000 accepts the same
// bytes.
TEST(BinaryXmlReadTest, NestingDeeperThanTheLimitFails) {
  Bytes b;
  b.Header().V(1).Symbol("n");
  const int depth = 300;
  for (int i = 0; i < depth; ++i) b.V(0).V(i + 1 < depth ? 1 : 0).V(0).V(0).V(2).V(0);
  b.V(16);
  EXPECT_THROW(ReadBinaryXml(b.str()), FormatError);
  Limits generous;
  generous.max_depth = 1000;
  EXPECT_NO_THROW(ReadBinaryXml(b.str(), generous));
}

TEST(BinaryXmlReadTest, ReferencesToOneLongSymbolCannotExpandPastTheLimit) {
  // 200 elements whose value each refers to one 1 MB symbol: 200 MB from a 1 MB stream.
  Bytes b;
  b.Header().V(1).Symbol(std::string(1 << 20, 'x'));
  const int count = 200;
  // The root declares 200 sub-nodes, and each child's text refers to table symbol 1 (reference 2).
  // The stream holds the long text once, but the read document would hold it 200 times.
  b.V(0).V(count).V(0).V(0).Inline("r").V(0);
  for (int i = 0; i < count; ++i) b.V(0).V(1).V(0).V(0).Inline("v").V(0).V(2).V(2);  // <v>symbol 1</v>
  b.V(16);
  try {
    ReadBinaryXml(b.str());
    ADD_FAILURE() << "200 MB of text were read";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("expand beyond the limit"), std::string::npos) << e.what();
  }
  Limits generous;
  // The expansion counts against max_input_bytes: 300 MiB covers the 200 MiB the references
  // produce, so the same stream then reads.
  generous.max_input_bytes = size_t{300} << 20;
  EXPECT_EQ(ReadBinaryXml(b.str(), generous).Root()->children().size(), static_cast<size_t>(count));
}

// Load must leave the document untouched when reading fails, whether the failure comes late in a
// truncated stream or at once from an unsupported version.
TEST(BinaryXmlLoadTest, AFailedLoadLeavesTheDocumentAsItWas) {
  Document document("zvpub");
  document.Root()->AppendElement("kept").SetValue("1");
  const Document before = document;
  const std::string truncated = WriteBinaryXml(EveryNodeKind()).substr(0, 60);
  EXPECT_THROW(document.Load(truncated), FormatError);
  EXPECT_THROW(document.Load(Bytes().Header(3).str()), FormatError);
  EXPECT_EQ(document, before);
}

}  // namespace
}  // namespace kestrune::xml
