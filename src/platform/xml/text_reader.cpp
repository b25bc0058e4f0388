// Parsing text XML with expat into the document model. Expat does the well-formedness checks
// and entity expansion; this file builds nodes, keeps what expat does not report (quote and
// closing styles, white space, the declarations of an internal DTD subset) and enforces limits.
#include <expat.h>

#include <array>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/xml/text_xml.h"

namespace kestrune::xml {
namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsAllSpace(std::string_view text) {
  for (char c : text)
    if (!IsXmlSpace(c)) return false;
  return true;
}

// Windows-1252 code points of the bytes 0x80-0x9F; bytes the code page leaves undefined keep
// their Latin-1 meaning so that nothing is lost.
constexpr std::array<uint16_t, 32> kWindows1252High = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Expat calls this for an encoding it does not know; the name is compared case-insensitively and
// only the two Windows-1252 names are accepted, any other making the parse fail.
int XMLCALL UnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  const std::string encoding = name ? name : "";
  std::string lower;
  for (char c : encoding) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (lower != "windows-1252" && lower != "cp1252") return XML_STATUS_ERROR;
  // Every byte maps to one code point, so no conversion callback is needed: bytes below 0x80 and
  // from 0xA0 up map to themselves, and the 32 bytes in between come from the table.
  for (int i = 0; i < 256; ++i) info->map[i] = (i >= 0x80 && i < 0xA0) ? kWindows1252High[i - 0x80] : i;
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

// Finds the quote character of each attribute in the raw bytes of a start tag.
std::vector<QuoteStyle> ScanQuoteStyles(std::string_view tag) {
  // The element name is skipped first; then for each attribute the scan runs to its '=' and takes
  // the next non-blank character as the quote, so <a x='1' y="2"> gives single then double. A
  // damaged tag ends the scan early with fewer styles.
  std::vector<QuoteStyle> styles;
  size_t i = 1;  // after "<"
  while (i < tag.size() && !IsXmlSpace(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;
  for (;;) {
    while (i < tag.size() && IsXmlSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '/' || tag[i] == '>') return styles;
    while (i < tag.size() && tag[i] != '=') ++i;
    ++i;
    while (i < tag.size() && IsXmlSpace(tag[i])) ++i;
    if (i >= tag.size()) return styles;
    const char quote = tag[i];
    styles.push_back(quote == '\'' ? QuoteStyle::kSingle : QuoteStyle::kDouble);
    const size_t end = tag.find(quote, i + 1);
    if (end == std::string_view::npos) return styles;
    i = end + 1;
  }
}

// Splits "a b c" after the first blank-delimited word.
std::pair<std::string, std::string> SplitFirstWord(std::string_view text) {
  // For "  ELEMENT  a (b)" this returns "ELEMENT" and "a (b)"; blanks after the first word are
  // dropped, trailing ones kept.
  size_t i = 0;
  while (i < text.size() && IsXmlSpace(text[i])) ++i;
  size_t end = i;
  while (end < text.size() && !IsXmlSpace(text[end])) ++end;
  size_t rest = end;
  while (rest < text.size() && IsXmlSpace(text[rest])) ++rest;
  return {std::string(text.substr(i, end - i)), std::string(text.substr(rest))};
}

// Pseudo-attributes of an "xml-stylesheet" instruction: name="value" pairs; false on anything else.
// A pseudo-attribute's value with its predefined entities and character references decoded, as
// the writer escapes them; anything else after "&" stays as it is.
std::string DecodePseudoAttributeValue(std::string_view raw) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {{"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},
                                                                    {"&quot;", '"'}, {"&apos;", '\''}, {"&#13;", '\r'},
                                                                    {"&#10;", '\n'}, {"&#9;", '\t'}};
  std::string value;
  value.reserve(raw.size());
  // At each '&' the table is tried in order; "a&amp;b&x;" becomes "a&b&x;", the unknown "&x;"
  // copied byte by byte.
  for (size_t i = 0; i < raw.size();) {
    bool decoded = false;
    if (raw[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (raw.substr(i, entity.size()) == entity) {
          value += c;
          i += entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) value += raw[i++];
  }
  return value;
}

// On false the node may already hold some attributes; the caller then drops it and keeps the
// instruction as plain text. A repeated name overwrites the earlier value through SetAttribute.
bool ParsePseudoAttributes(std::string_view data, Node& node) {
  size_t i = 0;
  for (;;) {
    while (i < data.size() && IsXmlSpace(data[i])) ++i;
    if (i == data.size()) return true;
    const size_t name_start = i;
    while (i < data.size() && data[i] != '=' && !IsXmlSpace(data[i])) ++i;
    const std::string name(data.substr(name_start, i - name_start));
    while (i < data.size() && IsXmlSpace(data[i])) ++i;
    // An empty name, a name not followed by '=', or a missing or unclosed quote rejects the whole
    // data.
    if (name.empty() || i >= data.size() || data[i] != '=') return false;
    ++i;
    while (i < data.size() && IsXmlSpace(data[i])) ++i;
    if (i >= data.size() || (data[i] != '"' && data[i] != '\'')) return false;
    const char quote = data[i];
    const size_t end = data.find(quote, i + 1);
    if (end == std::string_view::npos) return false;
    Node& attribute = node.SetAttribute(name, DecodePseudoAttributeValue(data.substr(i + 1, end - i - 1)));
    attribute.set_quote_style(quote == '\'' ? QuoteStyle::kSingle : QuoteStyle::kDouble);
    i = end + 1;
  }
}

// Builds a Document from expat callbacks: each handler gets this reader through the parser's user
// data, adds nodes under the innermost open element or document type, and records the first limit
// breach in error_ before stopping the parser. Character data is collected in pending_text_ and
// turned into one node just before the next structural event.
class TextReader {
 public:
  // A leading zero byte or a UTF-16 byte order mark turns scanning off; inputs shorter than two
  // bytes are scanned.
  TextReader(std::string_view bytes, const Limits& limits) : input_(bytes), limits_(limits) {
    // The raw start tags can be scanned for quote styles only in an ASCII-compatible encoding.
    scan_raw_tags_ = bytes.size() < 2 || (bytes[0] != '\0' && bytes[1] != '\0' && bytes.substr(0, 2) != "\xFE\xFF" &&
                                          bytes.substr(0, 2) != "\xFF\xFE");
  }

  Document Read() {
    // The second bound exists because XML_Parse takes the length as an int.
    if (input_.size() > limits_.max_input_bytes || input_.size() > static_cast<size_t>(INT_MAX))
      throw FormatError("XML text larger than the limit");
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!parser) throw Error("cannot create the XML parser");
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetUnknownEncodingHandler(parser_, &UnknownEncoding, nullptr);
    XML_SetXmlDeclHandler(parser_, &OnXmlDecl);
    XML_SetElementHandler(parser_, &OnStart, &OnEnd);
    XML_SetCharacterDataHandler(parser_, &OnText);
    XML_SetCdataSectionHandler(parser_, &OnCdataStart, &OnCdataEnd);
    XML_SetCommentHandler(parser_, &OnComment);
    XML_SetProcessingInstructionHandler(parser_, &OnInstruction);
    XML_SetDoctypeDeclHandler(parser_, &OnDoctypeStart, &OnDoctypeEnd);
    // The expanding variant keeps internal entities expanded; it receives the markup
    // declarations of an internal subset, which have no handler here.
    XML_SetDefaultHandlerExpand(parser_, &OnDefault);

    // One call with the final flag set parses the whole input, invoking the handlers below as it
    // goes.
    const auto status = XML_Parse(parser_, input_.data(), static_cast<int>(input_.size()), XML_TRUE);
    // A Stop makes XML_Parse fail too, so the reader's own reason is checked first and wins over
    // expat's message.
    if (!error_.empty()) throw FormatError("XML text: " + error_);
    if (status != XML_STATUS_OK) {
      throw FormatError("XML text, line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                        std::to_string(XML_GetCurrentColumnNumber(parser_) + 1) + ": " +
                        XML_ErrorString(XML_GetErrorCode(parser_)));
    }
    return std::move(document_);
  }

 private:
  static TextReader& Self(void* data) { return *static_cast<TextReader*>(data); }

  void Stop(const std::string& why) {
    if (error_.empty()) error_ = why;
    XML_StopParser(parser_, XML_FALSE);
  }

  bool Failed() const { return !error_.empty(); }

  // Counts before comparing, so with max_nodes 2 the third node stops the parse; attributes are
  // counted here as well.
  bool CountNode() {
    if (++node_count_ > limits_.max_nodes) Stop("more nodes than the limit");
    return !Failed();
  }

  // The total spans every text run, attribute value and declaration piece in the document.
  bool CountText(size_t bytes) {
    text_bytes_ += bytes;
    // Entity expansion can make far more text than came in; bound it like the input.
    if (text_bytes_ > limits_.max_input_bytes) Stop("more text than the limit");
    return !Failed();
  }

  // Null once the node limit is hit, and the node is then discarded; with nothing open the node
  // goes straight to the document.
  Node* Add(Node::Ptr node) {
    if (!CountNode()) return nullptr;
    if (open_.empty()) return &document_.Append(std::move(node));
    return &open_.back()->Append(std::move(node));
  }

  // Expat can report one run of text in several calls, so the pieces gathered in pending_text_
  // become one node here; a run of only blanks, tabs and line breaks becomes a white-space node.
  // Inside CDATA the text is left for OnCdataEnd.
  void FlushText() {
    if (in_cdata_ || pending_text_.empty()) return;
    const NodeType type = IsAllSpace(pending_text_) ? NodeType::kWhiteSpace : NodeType::kCharData;
    std::string text = std::move(pending_text_);
    pending_text_.clear();
    if (open_.empty()) return;  // expat reports no text outside the root; nothing to keep
    Add(std::make_unique<Node>(type, std::string(), std::move(text)));
  }

  // A standalone value of -1 means the declaration had none, so no attribute is added.
  static void XMLCALL OnXmlDecl(void* data, const XML_Char* version, const XML_Char* encoding, int standalone) {
    auto& self = Self(data);
    auto node = std::make_unique<Node>(NodeType::kDeclaration);
    if (version) node->SetAttribute("version", version);
    if (encoding) node->SetAttribute("encoding", encoding);
    if (standalone != -1) node->SetAttribute("standalone", standalone ? "yes" : "no");
    self.Add(std::move(node));
  }

  static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& self = Self(data);
    if (self.Failed()) return;
    // Flushing first puts any preceding text in the parent before this element.
    self.FlushText();
    // With max_depth 256, 256 open elements are allowed and the next start tag stops the parse.
    if (self.open_.size() >= self.limits_.max_depth) return self.Stop("elements nested deeper than the limit");
    Node* element = self.Add(std::make_unique<Node>(NodeType::kElement, name));
    if (!element) return;
    // Only the attributes written in the tag; defaults that a DTD supplies are not kept.
    const int specified = XML_GetSpecifiedAttributeCount(self.parser_);
    // The specified count covers names and values, two entries per attribute, which matches the
    // step of two through the pairs.
    for (const XML_Char** a = attributes; a[0] && a - attributes < specified; a += 2) {
      if (!self.CountNode() || !self.CountText(std::char_traits<char>::length(a[1]))) return;
      element->Append(std::make_unique<Node>(NodeType::kAttribute, a[0], a[1]));
    }
    if (self.scan_raw_tags_ && !element->attributes().empty()) {
      // The byte index and count locate this start tag in the input; styles are applied only when
      // the scan found one quote per attribute, else all stay double.
      const auto offset = XML_GetCurrentByteIndex(self.parser_);
      const auto length = XML_GetCurrentByteCount(self.parser_);
      if (offset >= 0 && length > 0 && static_cast<size_t>(offset + length) <= self.input_.size()) {
        const auto styles = ScanQuoteStyles(self.input_.substr(offset, length));
        if (styles.size() == element->attributes().size())
          for (size_t i = 0; i < styles.size(); ++i) element->attributes()[i]->set_quote_style(styles[i]);
      }
    }
    self.open_.push_back(element);
  }

  // Parsed elements thus always get kFull or kClosed, never kDefault.
  static void XMLCALL OnEnd(void* data, const XML_Char*) {
    auto& self = Self(data);
    if (self.Failed()) return;
    self.FlushText();
    // Expat reports the end of "<a/>" with no bytes of its own.
    self.open_.back()->set_closing_style(XML_GetCurrentByteCount(self.parser_) == 0 ? ClosingStyle::kClosed
                                                                                    : ClosingStyle::kFull);
    self.open_.pop_back();
  }

  static void XMLCALL OnText(void* data, const XML_Char* text, int length) {
    auto& self = Self(data);
    if (self.Failed() || !self.CountText(static_cast<size_t>(length))) return;
    self.pending_text_.append(text, static_cast<size_t>(length));
  }

  static void XMLCALL OnCdataStart(void* data) {
    auto& self = Self(data);
    // Text before the section is flushed so it does not merge into the CDATA node.
    self.FlushText();
    self.in_cdata_ = true;
  }

  static void XMLCALL OnCdataEnd(void* data) {
    auto& self = Self(data);
    if (self.Failed()) return;
    self.in_cdata_ = false;
    // An empty section still gives an empty CDATA node.
    std::string text = std::move(self.pending_text_);
    self.pending_text_.clear();
    self.Add(std::make_unique<Node>(NodeType::kCData, std::string(), std::move(text)));
  }

  // Comments before or after the root land at the document's top level, since no element is open.
  static void XMLCALL OnComment(void* data, const XML_Char* text) {
    auto& self = Self(data);
    if (self.Failed()) return;
    self.FlushText();
    self.Add(std::make_unique<Node>(NodeType::kComment, std::string(), text));
  }

  static void XMLCALL OnInstruction(void* data, const XML_Char* target, const XML_Char* text) {
    auto& self = Self(data);
    if (self.Failed()) return;
    self.FlushText();
    const std::string_view target_view(target);
    const std::string_view data_view(text ? text : "");
    // A style-sheet instruction whose data does not parse as pseudo-attributes falls through to a
    // plain instruction.
    if (target_view == "xml-stylesheet") {
      auto node = std::make_unique<Node>(NodeType::kStyleSheet);
      if (ParsePseudoAttributes(data_view, *node)) {
        self.Add(std::move(node));
        return;
      }
    }
    // Target and data are kept as one text joined by a space: <?t a b?> becomes "t a b", and with
    // no data just "t".
    std::string value(target_view);
    if (!data_view.empty()) value += " " + std::string(data_view);
    self.Add(std::make_unique<Node>(NodeType::kInstruction, std::string(), std::move(value)));
  }

  static void XMLCALL OnDoctypeStart(void* data, const XML_Char* name, const XML_Char* system_id,
                                     const XML_Char* public_id, int) {
    auto& self = Self(data);
    auto node = std::make_unique<Node>(NodeType::kDocType, name);
    // A public id sets the text to PUBLIC even without a system id; the system literal is filled
    // whenever expat reports one.
    if (public_id) {
      node->set_text("PUBLIC");
      node->public_literal().text = public_id;
    } else if (system_id) {
      node->set_text("SYSTEM");
    }
    if (system_id) node->system_literal().text = system_id;
    Node* doctype = self.Add(std::move(node));
    // Pushing the document type makes the internal subset's declarations its children; if Add
    // failed, in_doctype_ stays false and OnDoctypeEnd pops nothing.
    if (doctype) self.open_.push_back(doctype);
    self.in_doctype_ = doctype != nullptr;
  }

  static void XMLCALL OnDoctypeEnd(void* data) {
    auto& self = Self(data);
    if (!self.in_doctype_) return;
    // The last collected declaration is flushed while the document type is still open.
    self.FlushDeclaration();
    self.in_doctype_ = false;
    self.open_.pop_back();
  }

  static void XMLCALL OnDefault(void* data, const XML_Char* text, int length) {
    auto& self = Self(data);
    if (!self.in_doctype_ || self.Failed()) return;
    const std::string_view piece(text, static_cast<size_t>(length));
    // A piece starting a new declaration first flushes whatever was collected, and a lone ">"
    // closes the current one, so a declaration is gathered from its "<!" piece through its ">".
    if (piece.starts_with("<!")) self.FlushDeclaration();
    if (!self.CountText(piece.size())) return;
    self.declaration_ += piece;
    if (piece == ">") self.FlushDeclaration();
  }

  // Turns the collected text of one markup declaration ("<!ELEMENT name rest>") into a node
  // whose name is the declared name and whose character data is the rest.
  void FlushDeclaration() {
    std::string text;
    text.swap(declaration_);
    if (!text.starts_with("<!") || !text.ends_with(">")) return;  // "[", "]" and blanks
    // The slice drops "<!" and the final ">"; "<!ELEMENT a (b)>" yields the keyword ELEMENT and
    // the body "a (b)", and any other keyword drops the declaration.
    const auto [keyword, body] = SplitFirstWord(std::string_view(text).substr(2, text.size() - 3));
    NodeType type;
    if (keyword == "ELEMENT")
      type = NodeType::kDtdElement;
    else if (keyword == "ATTLIST")
      type = NodeType::kDtdAttList;
    else if (keyword == "ENTITY")
      type = NodeType::kDtdEntity;
    else if (keyword == "NOTATION")
      type = NodeType::kDtdNotation;
    else
      return;
    // The body's first word becomes the node's name and the rest, trailing blanks removed, its
    // single character-data child; "a (b)" gives name a and text "(b)", while an empty rest adds
    // no child.
    auto [name, rest] = SplitFirstWord(body);
    while (!rest.empty() && IsXmlSpace(rest.back())) rest.pop_back();
    auto node = std::make_unique<Node>(type, std::move(name));
    if (!rest.empty()) node->AppendText(rest);
    Add(std::move(node));
  }

  // A view of the caller's bytes, used for the raw start tags; it must outlive the reader.
  std::string_view input_;
  const Limits& limits_;
  XML_Parser parser_ = nullptr;
  Document document_;
  // Non-owning pointers into document_, innermost last; they stay valid as the tree grows because
  // every node lives in its own heap allocation.
  std::vector<Node*> open_;
  std::string pending_text_;
  std::string declaration_;
  std::string error_;
  size_t node_count_ = 0;
  size_t text_bytes_ = 0;
  bool in_cdata_ = false;
  bool in_doctype_ = false;
  bool scan_raw_tags_ = true;
};

}  // namespace

Document ParseTextXml(std::string_view bytes, const Limits& limits) { return TextReader(bytes, limits).Read(); }

}  // namespace kestrune::xml
