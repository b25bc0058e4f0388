// Text XML through expat: what the model keeps of a text document, writing it back, detection of
// the two forms, and bounded parsing of hostile input.
#include "platform/xml/text_xml.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/xml/binary_xml.h"

namespace kestrune::xml {
namespace {

// The text must come back byte for byte, so the model keeps attribute order and quotes,
// white-space nodes, empty versus full closing, CDATA, instructions and escapes. "&apos;" in a
// single-quoted value is decoded on reading and written as "&apos;" again, and ">" in text is
// written as "&gt;".
TEST(TextXmlTest, KeepsStylesOrderAndLayoutAndWritesTheSameTextBack) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- settings -->\n"
      "<zvpub>\n"
      "\t<general z='last' a=\"first\" m='it&apos;s'>\n"
      "\t\t<Title>Caf\xC3\xA9 &amp; &lt;more&gt;</Title>\n"
      "\t\t<empty/>\n"
      "\t\t<full></full>\n"
      "\t\t<![CDATA[raw <b>]]>\n"
      "\t\t<?app do this?>\n"
      "\t</general>\n"
      "</zvpub>";
  const Document document = ParseTextXml(text);
  const Node* general = document.Root()->FindElement("general");
  ASSERT_NE(general, nullptr);
  ASSERT_EQ(general->attributes().size(), 3u);
  EXPECT_EQ(general->attributes()[0]->name(), "z");
  EXPECT_EQ(general->attributes()[0]->quote_style(), QuoteStyle::kSingle);
  EXPECT_EQ(general->attributes()[1]->quote_style(), QuoteStyle::kDouble);
  EXPECT_EQ(general->AttributeValue("m"), "it's");
  EXPECT_EQ(general->ReadValue("Title", "?"), "Caf\xC3\xA9 & <more>");
  EXPECT_EQ(general->FindElement("empty")->closing_style(), ClosingStyle::kClosed);
  EXPECT_EQ(general->FindElement("full")->closing_style(), ClosingStyle::kFull);
  EXPECT_EQ(general->children()[0]->type(), NodeType::kWhiteSpace);
  EXPECT_EQ(document.nodes()[0]->type(), NodeType::kDeclaration);
  EXPECT_EQ(document.nodes()[1]->type(), NodeType::kComment);
  EXPECT_EQ(WriteTextXml(document), text);
}

// The doctype keeps its internal subset as child nodes, the stylesheet instruction gets its own
// node type, and entity references are replaced on parsing. The binary copy must equal the parsed
// text, and text written from that copy must parse back to it.
TEST(TextXmlTest, TextAndBinaryFormsCarryTheSameDocument) {
  const std::string text =
      "<!DOCTYPE r PUBLIC \"-//K//R//EN\" 'r.dtd' [<!ELEMENT r ANY><!ENTITY e \"E\">]>\n"
      "<?xml-stylesheet href=\"s.css\" type=\"text/css\"?>\n"
      "<r a='1'>&#13;\n &e; <x>1</x><!--c--></r>";
  const Document from_text = ParseTextXml(text);
  const Document from_binary = ReadBinaryXml(WriteBinaryXml(from_text));
  EXPECT_EQ(from_binary, from_text);
  EXPECT_EQ(ParseTextXml(WriteTextXml(from_binary)), from_text);
  const Node* root = from_text.Root();
  // The first child of r is the text before x: the referenced CR, the newline, a blank, the
  // entity's replacement and a blank.
  EXPECT_EQ(root->children()[0]->text(), "\r\n E ");  // a CR given as a reference is kept
  EXPECT_EQ(from_text.nodes()[0]->type(), NodeType::kDocType);
  // The two children are the ELEMENT and ENTITY declarations.
  EXPECT_EQ(from_text.nodes()[0]->children().size(), 2u);
  EXPECT_EQ(from_text.nodes()[1]->type(), NodeType::kStyleSheet);
}

// Bytes in the declared single-byte encoding are converted on reading, and the writer declares
// UTF-8 in the text it emits.
TEST(TextXmlTest, ReadsWindows1252AndWritesUtf8) {
  const std::string text = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><p>\x80 \xE4</p>";
  const Document document = ParseTextXml(text);
  EXPECT_EQ(document.Root()->Value(), "\xE2\x82\xAC \xC3\xA4");
  EXPECT_EQ(WriteTextXml(document), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<p>\xE2\x82\xAC \xC3\xA4</p>");
}

// The entity case nests ten levels of ten references, so l9 would expand to 10^9 copies of the
// 30-character l0. An empty message part matches any message, so those cases only check that
// FormatError is thrown.
TEST(TextXmlTest, HostileOrBrokenTextFailsWithAClearError) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  std::string laughs = "<!DOCTYPE l [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i < 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string refs;
      for (int k = 0; k < 10; ++k) refs += "&l" + std::to_string(i - 1) + ";";
      return refs;
    }() + "\">";
  laughs += "]><l>&l9;</l>";
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  };
  const Case cases[] = {
      {"unclosed element", "<a><b></a>", "line 1"},
      {"nesting beyond the limit", deep, "deeper than the limit"},
      {"entity expansion", laughs, ""},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-none\"?><a/>", "encoding"},
      {"no root element", "", ""},
  };
  for (const auto& c : cases) {
    try {
      ParseTextXml(c.text);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // The 17-byte input exceeds a 10-byte max_input_bytes, and the four elements exceed a max_nodes
  // of 3.
  Limits small;
  small.max_input_bytes = 10;
  EXPECT_THROW(ParseTextXml("<a>0123456789</a>", small), FormatError);
  small = Limits{};
  small.max_nodes = 3;
  EXPECT_THROW(ParseTextXml("<a><b/><c/><d/></a>", small), FormatError);
}

// The nine replacement characters include both quotes, the markup delimiters, a NUL, an ampersand
// and a byte above 0x7F. A document that parses must come back equal after being written as text
// and parsed again.
TEST(TextXmlTest, AnyChangedByteEitherParsesOrFailsCleanly) {
  const std::string text =
      "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e 'E'>]><r a='1' b=\"2\"><x>&e;</x>"
      "<![CDATA[c]]><!--m--><?p d?><?xml-stylesheet href='s'?></r>";
  // The undamaged text must parse; otherwise every case would pass as a clean error.
  ASSERT_NO_THROW(ParseTextXml(text));
  for (size_t at = 0; at < text.size(); ++at) {
    for (char value : {'\0', '\'', '"', '<', '>', '=', ' ', '&', '\xC3'}) {
      std::string damaged = text;
      damaged[at] = value;
      // Either a clean error, or a document whose text form reads back as the same document.
      std::optional<Document> parsed;
      try {
        parsed = ParseTextXml(damaged);
      } catch (const FormatError&) {
        continue;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "byte " << at << ": " << e.what();
        continue;
      }
      std::string written;
      try {
        written = WriteTextXml(*parsed);
      } catch (const FormatError&) {
        continue;  // a document the text form cannot carry (an element without a name)
      }
      EXPECT_EQ(ParseTextXml(written), *parsed) << "byte " << at << ": " << written;
    }
  }
}

// Document("") makes a root element with an empty name, which text XML has no way to write.
TEST(TextXmlTest, AnElementWithoutANameCannotBeWrittenAsText) {
  Document document("");
  EXPECT_THROW(WriteTextXml(document), FormatError);
}

// Load chooses binary only when the input starts with the four cookie bytes. "$BX" is parsed as
// text and fails, and "$BXM" alone is read as binary and fails for lack of a body. After any
// failure the root is still "before".
TEST(DocumentLoadTest, TellsTextFromBinaryByTheFirstFourBytes) {
  Document binary_source("fromBinary");
  const struct {
    const char* name;
    std::string bytes;
    const char* root;  // null: the load fails
  } cases[] = {
      {"binary", WriteBinaryXml(binary_source), "fromBinary"},
      {"text", "<fromText/>", "fromText"},
      {"text starting like the cookie", "$BX", nullptr},
      {"cookie without a body", "$BXM", nullptr},
  };
  for (const auto& c : cases) {
    Document document("before");
    if (c.root) {
      document.Load(c.bytes);
      ASSERT_NE(document.Root(), nullptr) << c.name;
      EXPECT_EQ(document.Root()->name(), c.root) << c.name;
    } else {
      EXPECT_THROW(document.Load(c.bytes), FormatError) << c.name;
      EXPECT_EQ(document.Root()->name(), "before") << c.name;
    }
  }
  // Only the cookie is checked, so one version byte after it is enough, while three bytes are not.
  EXPECT_TRUE(IsBinaryXml("$BXM\x02"));
  EXPECT_FALSE(IsBinaryXml("$BX"));
}

}  // namespace
}  // namespace kestrune::xml
