/*
 * Holds the document's top-level nodes as owned pointers and hands loading and saving to the text
 * and binary readers and writers. Copying clones every node deeply, so two copies share no nodes.
 * Load picks the reader from the leading cookie, and each reader builds a whole new Document that
 * replaces this one's content by assignment only after the reader returns.
 */
#include "platform/xml/document.h"

#include <algorithm>

#include "platform/xml/binary_xml.h"
#include "platform/xml/text_xml.h"

namespace kestrune::xml {

bool IsBinaryXml(std::string_view bytes) { return bytes.starts_with(kBinaryCookie); }

Document::Document(std::string_view root_name) { ResetRoot(root_name); }

Document::Document(const Document& other) {
  for (const auto& node : other.nodes_) nodes_.push_back(node->Clone());
}

Document& Document::operator=(const Document& other) {
  if (this != &other) {
    // Cloning into a local first means a throw while copying leaves this document as it was.
    Document copy(other);
    nodes_ = std::move(copy.nodes_);
  }
  return *this;
}

Node& Document::Append(Node::Ptr node) {
  nodes_.push_back(std::move(node));
  return *nodes_.back();
}

Node* Document::Root() {
  for (auto& node : nodes_)
    if (node->IsElement()) return node.get();
  return nullptr;
}

const Node* Document::Root() const { return const_cast<Document*>(this)->Root(); }

// The new root takes the old root's place, so the nodes around it keep their order; with no
// element it goes last.
Node& Document::ResetRoot(std::string_view name) {
  auto fresh = std::make_unique<Node>(NodeType::kElement, std::string(name));
  for (auto& node : nodes_) {
    if (node->IsElement()) {
      node = std::move(fresh);
      return *node;
    }
  }
  return Append(std::move(fresh));
}

// Each load parses into a new document and swaps it in only once it is complete.
void Document::Load(std::string_view bytes, const Limits& limits) {
  if (IsBinaryXml(bytes)) {
    LoadBinary(bytes, limits);
  } else {
    LoadText(bytes, limits);
  }
}

void Document::LoadText(std::string_view bytes, const Limits& limits) { *this = ParseTextXml(bytes, limits); }

void Document::LoadBinary(std::string_view bytes, const Limits& limits) { *this = ReadBinaryXml(bytes, limits); }

std::string Document::SaveText() const { return WriteTextXml(*this); }

std::string Document::SaveBinary() const { return WriteBinaryXml(*this); }

// Equal only with the same number of top-level nodes, compared pairwise in order.
bool Document::operator==(const Document& other) const {
  return std::equal(nodes_.begin(), nodes_.end(), other.nodes_.begin(), other.nodes_.end(),
                    [](const Node::Ptr& a, const Node::Ptr& b) { return *a == *b; });
}

}  // namespace kestrune::xml
