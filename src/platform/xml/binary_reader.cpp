// Reading the binary document form. The tree is rebuilt with an explicit stack of open
// containers, so neither a deep nor a hostile stream can exhaust the call stack.
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "platform/xml/binary_xml.h"

namespace kestrune::xml {
namespace {

// Node types lie below this number. The marker ends the node list, and any higher number is
// rejected.
constexpr uint32_t kEndMarker = 16;
constexpr uint32_t kHighestVersion = 2;
// Numbers are at most four bytes long (values below 2^28).
constexpr int kMaxVarintBytes = 4;

// A container whose children are still being read, kept on ReadNodes' explicit stack in place of
// recursion.
struct OpenContainer {
  Node* node;
  uint32_t expected;  // SubNodeCount
  uint32_t direct;    // DirectNodeCount: how many of the children are attributes
  // Children finished so far; the container closes when this reaches expected.
  uint32_t read = 0;
};

class BinaryReader {
 public:
  BinaryReader(std::string_view bytes, const Limits& limits) : in_(bytes), limits_(limits) {}

  Document Read() {
    // The size limit is checked on the raw input before any parsing.
    if (in_.size() > limits_.max_input_bytes) Fail("the document is larger than the limit");
    // The header is the cookie, a version number, a four-byte coder name that must be "none", and
    // one reserved byte that is skipped unchecked.
    if (in_.remaining() < kBinaryCookie.size() || in_.ReadString(4) != kBinaryCookie)
      Fail("the data does not start with \"$BXM\"");
    const uint32_t version = ReadVarint("version");
    if (version > kHighestVersion) Fail("version " + std::to_string(version) + " is not supported");
    const std::string coder = in_.ReadString(4);
    if (coder != "none") Fail("the coder \"" + Printable(coder) + "\" is not supported");
    in_.Skip(1);  // reserved byte

    // Slot 0 is the empty text, so the symbols read from the stream start at index 1.
    symbols_.emplace_back();  // ID 0: the empty text
    const uint32_t count = ReadVarint("symbol count");
    for (uint32_t i = 0; i < count; ++i) ReadSymbol();

    Document document;
    ReadNodes(document);
    return document;
  }

 private:
  [[noreturn]] void Fail(const std::string& why) const {
    throw FormatError("binary XML at offset " + std::to_string(in_.position()) + ": " + why);
  }

  static std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
  }

  // Base-128, low group first: seven bits per byte, with the high bit meaning another byte
  // follows. For example, bytes 0x96 0x01 give 0x16 | 1 << 7 = 150. A fourth byte that still has
  // its high bit set fails, so values stay below 2^28.
  uint32_t ReadVarint(const char* what) {
    uint32_t value = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
      if (in_.AtEnd()) Fail(std::string("the data ends inside the ") + what);
      const uint8_t byte = in_.ReadU8();
      value |= uint32_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    Fail(std::string("the ") + what + " is longer than four bytes");
  }

  const std::string& ReadSymbol() {
    ReadVarint("symbol style");  // carried without meaning
    const uint32_t length = ReadVarint("symbol length");
    // The stated length is checked against what remains before the string is taken, so a huge
    // length fails with the offset.
    if (!in_.CanRead(length)) Fail("a symbol of " + std::to_string(length) + " bytes runs past the end");
    symbols_.push_back(in_.ReadString(length));
    return symbols_.back();
  }

  // Every reference copies its symbol into the tree: the copies together are bounded like the
  // text a document may hold, however often a stream refers to one long symbol.
  std::string ReadReference(const char* what) {
    const uint32_t r = ReadVarint(what);
    // Reference 0 carries its text inline. ReadSymbol appends it to the table, so later references
    // can name it by number.
    if (r == 0) return Counted(ReadSymbol());
    // r is at least 1 here, so r - 1 cannot wrap. Reference 1 names slot 0, the empty text.
    if (r - 1 >= symbols_.size())
      Fail("reference " + std::to_string(r - 1) + " lies past the symbol table of " + std::to_string(symbols_.size()) +
           " symbols");
    return Counted(symbols_[r - 1]);
  }

  // Adds each referenced text's size to a running total checked against the input limit. For
  // example, a 1000-byte symbol referenced 2000 times totals 2,000,000 bytes, which fails under a
  // 1,000,000-byte limit.
  const std::string& Counted(const std::string& text) {
    expanded_bytes_ += text.size();
    if (expanded_bytes_ > limits_.max_input_bytes) Fail("the document's texts expand beyond the limit");
    return text;
  }

  QuoteStyle ReadQuoteStyle() {
    const uint32_t v = ReadVarint("quote style");
    // Only 0 and 1 are accepted before the cast; closing styles allow 0 to 2.
    if (v > 1) Fail("unknown quote style " + std::to_string(v));
    return static_cast<QuoteStyle>(v);
  }

  ClosingStyle ReadClosingStyle() {
    const uint32_t v = ReadVarint("closing style");
    if (v > 2) Fail("unknown closing style " + std::to_string(v));
    return static_cast<ClosingStyle>(v);
  }

  // Reads one node record after its type; for a container also its child counts.
  Node::Ptr ReadNode(NodeType type, uint32_t& sub_nodes, uint32_t& direct_nodes) {
    auto node = std::make_unique<Node>(type);
    // A non-container reports zero children, so ReadNodes never opens it.
    sub_nodes = direct_nodes = 0;
    if (IsContainer(type)) {
      sub_nodes = ReadVarint("SubNodeCount");
      direct_nodes = ReadVarint("DirectNodeCount");
      const uint32_t value_index = ReadVarint("ValueIndex");
      // Every child takes at least one byte, so a count above what remains is damage.
      if (sub_nodes > in_.remaining()) Fail("SubNodeCount " + std::to_string(sub_nodes) + " exceeds the data");
      if (direct_nodes > sub_nodes) Fail("DirectNodeCount exceeds SubNodeCount");
      if (value_index > sub_nodes) Fail("ValueIndex lies past the node's children");
    }
    switch (type) {
      case NodeType::kElement:
      case NodeType::kDtdElement:
      case NodeType::kDtdAttList:
      case NodeType::kDtdEntity:
      case NodeType::kDtdNotation:
        node->set_name(ReadReference("name reference"));
        node->set_closing_style(ReadClosingStyle());
        break;
      case NodeType::kAttribute:
        node->set_name(ReadReference("name reference"));
        node->set_text(ReadReference("value reference"));
        node->set_quote_style(ReadQuoteStyle());
        break;
      case NodeType::kDeclaration:
      case NodeType::kStyleSheet:
        break;
      case NodeType::kDocType:
        node->set_name(ReadReference("name reference"));
        node->set_text(ReadReference("value reference"));
        // Each literal is a text reference followed by its quote style, system literal first.
        for (Node::Literal* literal : {&node->system_literal(), &node->public_literal()}) {
          literal->text = ReadReference("value reference");
          literal->quote = ReadQuoteStyle();
        }
        break;
      case NodeType::kQuotedText:
        node->set_text(ReadReference("value reference"));
        node->set_quote_style(ReadQuoteStyle());
        break;
      default:  // character data, comment, CDATA, conditional section, instruction, white space
        node->set_text(ReadReference("value reference"));
        break;
    }
    return node;
  }

  void ReadNodes(Document& document) {
    std::vector<OpenContainer> open;
    size_t node_count = 0;
    for (;;) {
      // Kept so that an ordering error is reported at the start of the offending record, not after
      // it.
      const size_t record_start = in_.position();
      const uint32_t type = ReadVarint("node type");
      // The end marker is valid only at top level, once every open container has all its children.
      if (type == kEndMarker) {
        if (!open.empty())
          Fail("the end marker comes while a node still expects " +
               std::to_string(open.back().expected - open.back().read) + " children");
        return;
      }
      if (type > kEndMarker) Fail("unknown node type " + std::to_string(type));
      // Counted before the record is read, so max_nodes caps records of every type, attributes
      // included.
      if (++node_count > limits_.max_nodes) Fail("more nodes than the limit");

      uint32_t sub_nodes = 0;
      uint32_t direct_nodes = 0;
      Node::Ptr owned = ReadNode(static_cast<NodeType>(type), sub_nodes, direct_nodes);
      const bool is_attribute = owned->type() == NodeType::kAttribute;
      Node* node;
      // At top level a node joins the document directly, and an attribute there has no element to
      // belong to.
      if (open.empty()) {
        if (is_attribute) {
          in_.Seek(record_start);
          Fail("an attribute outside any element");
        }
        node = &document.Append(std::move(owned));
      } else {
        OpenContainer& parent = open.back();
        // A container's first direct children must be attributes and the rest content. With direct
        // 2 and expected 5, children 0 and 1 must be attributes, and 2 to 4 must not be.
        if ((parent.read < parent.direct) != is_attribute) {
          in_.Seek(record_start);
          Fail(is_attribute ? "an attribute after the node's content"
                            : "a content node where an attribute is expected");
        }
        node = &parent.node->Append(std::move(owned));
      }

      // A container with children stays open for the records that follow, while one with none is
      // finished at once like a leaf. Depth is checked before the push, so open never holds more
      // than max_depth entries.
      if (sub_nodes > 0) {
        if (open.size() >= limits_.max_depth) Fail("nodes nested deeper than the limit");
        open.push_back({node, sub_nodes, direct_nodes});
        continue;
      }
      // A finished node counts for its parent; every parent thereby completed closes in turn.
      while (!open.empty() && ++open.back().read == open.back().expected) open.pop_back();
    }
  }

  ByteReader in_;
  // Held by reference, so the Limits must outlive the reader, as they do within ReadBinaryXml's
  // single expression.
  const Limits& limits_;
  // Slot i holds the text that reference i + 1 names; inline symbols are appended as they are
  // read.
  std::vector<std::string> symbols_;
  // Total bytes of all referenced texts copied into the tree so far.
  size_t expanded_bytes_ = 0;
};

}  // namespace

Document ReadBinaryXml(std::string_view bytes, const Limits& limits) { return BinaryReader(bytes, limits).Read(); }

}  // namespace kestrune::xml
