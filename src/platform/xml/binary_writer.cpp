// Writing the binary document form: texts referenced at least twice go into the symbol table,
// most used first (equal counts in order of first use); every other text is written inline.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/byte_reader.h"
#include "platform/xml/binary_xml.h"

namespace kestrune::xml {
namespace {

constexpr uint32_t kVersion = 2;
constexpr uint8_t kReservedByte = 0x0A;
constexpr uint32_t kEndMarker = 16;

void WriteVarint(ByteWriter& out, uint64_t value) {
  while (value >= 0x80) {
    out.WriteU8(static_cast<uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.WriteU8(static_cast<uint8_t>(value));
}

void WriteSymbolBody(ByteWriter& out, const std::string& text) {
  WriteVarint(out, 0);  // style
  WriteVarint(out, text.size());
  out.WriteBytes(text);
}

// Calls visit(text) for every name and value reference of the node's record, in the order the
// record carries them.
template <typename Visit>
void ForEachReference(const Node& node, Visit&& visit) {
  switch (node.type()) {
    case NodeType::kElement:
    case NodeType::kDtdElement:
    case NodeType::kDtdAttList:
    case NodeType::kDtdEntity:
    case NodeType::kDtdNotation:
      visit(node.name());
      break;
    case NodeType::kAttribute:
      visit(node.name());
      visit(node.text());
      break;
    case NodeType::kDeclaration:
    case NodeType::kStyleSheet:
      break;
    case NodeType::kDocType:
      visit(node.name());
      visit(node.text());
      visit(node.system_literal().text);
      visit(node.public_literal().text);
      break;
    default:
      visit(node.text());
      break;
  }
}

class BinaryWriter {
 public:
  std::string Write(const Document& document) {
    for (const auto& node : document.nodes()) Count(*node);
    NumberPluralSymbols();

    out_.WriteBytes(kBinaryCookie);
    WriteVarint(out_, kVersion);
    out_.WriteBytes(std::string_view("none"));
    out_.WriteU8(kReservedByte);
    WriteVarint(out_, plural_.size());
    for (const std::string* symbol : plural_) WriteSymbolBody(out_, *symbol);
    for (const auto& node : document.nodes()) WriteNode(*node);
    WriteVarint(out_, kEndMarker);
    return out_.Take();
  }

 private:
  struct Usage {
    size_t count = 0;
    size_t first_use = 0;
    uint32_t id = 0;  // 0 until numbered: written inline
  };

  void Count(const Node& node) {
    ForEachReference(node, [&](const std::string& text) {
      if (text.empty()) return;
      auto [it, added] = usage_.try_emplace(text);
      if (added) {
        it->second.first_use = order_.size();
        order_.push_back(&it->first);
      }
      ++it->second.count;
    });
    if (!IsContainer(node.type())) return;
    for (const auto& a : node.attributes()) Count(*a);
    for (const auto& c : node.children()) Count(*c);
  }

  void NumberPluralSymbols() {
    for (const std::string* text : order_)
      if (usage_[*text].count >= 2) plural_.push_back(text);
    // order_ is in order of first use, so a stable sort keeps that order among equal counts.
    std::stable_sort(plural_.begin(), plural_.end(),
                     [&](const std::string* a, const std::string* b) { return usage_[*a].count > usage_[*b].count; });
    for (size_t i = 0; i < plural_.size(); ++i) usage_[*plural_[i]].id = static_cast<uint32_t>(i + 1);
  }

  void WriteReference(const std::string& text) {
    if (text.empty()) {
      WriteVarint(out_, 1);  // symbol 0, the empty text
      return;
    }
    const uint32_t id = usage_.at(text).id;
    if (id != 0) {
      WriteVarint(out_, uint64_t{id} + 1);
    } else {
      WriteVarint(out_, 0);
      WriteSymbolBody(out_, text);
    }
  }

  void WriteNode(const Node& node) {
    WriteVarint(out_, static_cast<uint32_t>(node.type()));
    if (IsContainer(node.type())) {
      const size_t attributes = node.attributes().size();
      size_t value_index_plus_one = 0;
      for (size_t i = 0; i < node.children().size(); ++i) {
        if (node.children()[i]->type() == NodeType::kCharData) {
          value_index_plus_one = attributes + i + 1;
          break;
        }
      }
      WriteVarint(out_, attributes + node.children().size());
      WriteVarint(out_, attributes);
      WriteVarint(out_, value_index_plus_one);
    }
    size_t literal = 0;
    ForEachReference(node, [&](const std::string& text) {
      WriteReference(text);
      // A document type's two literals each carry their quote style after the text.
      if (node.type() == NodeType::kDocType && ++literal >= 3)
        WriteVarint(out_,
                    static_cast<uint32_t>(literal == 3 ? node.system_literal().quote : node.public_literal().quote));
    });
    switch (node.type()) {
      case NodeType::kElement:
      case NodeType::kDtdElement:
      case NodeType::kDtdAttList:
      case NodeType::kDtdEntity:
      case NodeType::kDtdNotation:
        WriteVarint(out_, static_cast<uint32_t>(node.closing_style()));
        break;
      case NodeType::kAttribute:
      case NodeType::kQuotedText:
        WriteVarint(out_, static_cast<uint32_t>(node.quote_style()));
        break;
      default:
        break;
    }
    if (!IsContainer(node.type())) return;  // only containers carry children in this form
    for (const auto& a : node.attributes()) WriteNode(*a);
    for (const auto& c : node.children()) WriteNode(*c);
  }

  ByteWriter out_;
  std::unordered_map<std::string, Usage> usage_;
  std::vector<const std::string*> order_;  // distinct texts in order of first use
  std::vector<const std::string*> plural_;
};

}  // namespace

std::string WriteBinaryXml(const Document& document) { return BinaryWriter().Write(document); }

}  // namespace kestrune::xml
