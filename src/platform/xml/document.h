// An XML document: its top-level nodes (declaration, comments, the root element...) and the
// loading and saving in text or binary form. A load that fails leaves the document unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/xml/limits.h"
#include "platform/xml/node.h"

namespace kestrune::xml {

class Document {
 public:
  Document() = default;
  // A document holding one empty root element of that name.
  explicit Document(std::string_view root_name);

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document& other);
  Document& operator=(const Document& other);

  const std::vector<Node::Ptr>& nodes() const { return nodes_; }
  Node& Append(Node::Ptr node);
  void Clear() { nodes_.clear(); }

  // The first top-level element, or null.
  Node* Root();
  const Node* Root() const;
  // Replaces the root element (or adds one) with an empty element of that name.
  Node& ResetRoot(std::string_view name);

  // Loads text XML or the binary form, told apart by the first four bytes ("$BXM").
  // Throws FormatError and keeps the current content when the bytes are not a valid document.
  void Load(std::string_view bytes, const Limits& limits = {});
  void LoadText(std::string_view bytes, const Limits& limits = {});
  void LoadBinary(std::string_view bytes, const Limits& limits = {});

  std::string SaveText() const;
  std::string SaveBinary() const;

  bool operator==(const Document& other) const;

 private:
  std::vector<Node::Ptr> nodes_;
};

// True when the bytes are the binary form: at least four bytes, the first four "$BXM".
bool IsBinaryXml(std::string_view bytes);

}  // namespace kestrune::xml
