// The in-memory XML document model: one node type for every kind the binary form carries,
// with attributes kept in document order apart from the content children.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::xml {

// The numbers are those of the binary form's element types.
enum class NodeType : uint8_t {
  kElement = 0,
  kAttribute = 1,
  kCharData = 2,
  kComment = 3,
  kCData = 4,
  kConditionalSection = 5,
  kDeclaration = 6,
  kStyleSheet = 7,
  kDocType = 8,
  kDtdElement = 9,
  kDtdAttList = 10,
  kDtdEntity = 11,
  kDtdNotation = 12,
  kInstruction = 13,
  kWhiteSpace = 14,
  kQuotedText = 15,
};

// How an element is closed when written as text.
enum class ClosingStyle : uint8_t {
  kDefault = 0,  // self-closing when it has no content, else an end tag
  kFull = 1,     // always an explicit end tag
  kClosed = 2,   // self-closing (an end tag all the same when it has content)
};

enum class QuoteStyle : uint8_t { kDouble = 0, kSingle = 1 };

// True for the kinds that carry children (attributes and content) in the binary form.
bool IsContainer(NodeType type);
// True for the kinds whose record carries a name.
bool HasName(NodeType type);

class Node {
 public:
  using Ptr = std::unique_ptr<Node>;

  explicit Node(NodeType type, std::string name = {}, std::string value = {});

  NodeType type() const { return type_; }
  bool IsElement() const { return type_ == NodeType::kElement; }

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  // The node's own text: an attribute's value, a text node's content, a document type's
  // external id ("SYSTEM"/"PUBLIC"). For elements see Value().
  const std::string& text() const { return text_; }
  void set_text(std::string text) { text_ = std::move(text); }

  QuoteStyle quote_style() const { return quote_style_; }
  void set_quote_style(QuoteStyle style) { quote_style_ = style; }
  ClosingStyle closing_style() const { return closing_style_; }
  void set_closing_style(ClosingStyle style) { closing_style_ = style; }

  // A document type's two literals: the system literal and the public-id literal.
  struct Literal {
    std::string text;
    QuoteStyle quote = QuoteStyle::kDouble;
    bool operator==(const Literal&) const = default;
  };
  Literal& system_literal() { return system_literal_; }
  const Literal& system_literal() const { return system_literal_; }
  Literal& public_literal() { return public_literal_; }
  const Literal& public_literal() const { return public_literal_; }

  // Attributes, in document order.
  const std::vector<Ptr>& attributes() const { return attributes_; }
  const Node* FindAttribute(std::string_view name) const;
  std::string AttributeValue(std::string_view name, std::string_view default_value = {}) const;
  // Sets an existing attribute's value or appends a new attribute.
  Node& SetAttribute(std::string_view name, std::string_view value);
  bool RemoveAttribute(std::string_view name);

  // Content children (elements, text, comments...), in document order.
  const std::vector<Ptr>& children() const { return children_; }
  Node* parent() const { return parent_; }

  // Appends a child (an attribute node goes to the attributes) and returns it.
  Node& Append(Ptr child);
  Node& AppendElement(std::string_view name);
  Node& AppendText(std::string_view text, NodeType type = NodeType::kCharData);
  Node& Insert(size_t index, Ptr child);
  // Removes and returns a direct child or attribute; null when it is not one of this node's.
  Ptr Detach(const Node& child);
  bool Delete(const Node& child) { return Detach(child) != nullptr; }
  // Deletes every child element of that name; returns how many went.
  size_t DeleteElements(std::string_view name);
  void ClearChildren();

  // First child element of that name (exact comparison), or null.
  Node* FindElement(std::string_view name);
  const Node* FindElement(std::string_view name) const;
  Node& FindOrCreateElement(std::string_view name);
  std::vector<const Node*> Elements() const;

  // The first element below this one (at any depth, in document order) that satisfies the test.
  const Node* FindDescendant(const std::function<bool(const Node&)>& test) const;

  // An element's value: the text of its first character-data child (empty when none).
  std::string Value() const;
  // Replaces the element's value; the empty text removes the character-data child, so the
  // element then holds no text at all.
  void SetValue(std::string_view value);
  // The value of the child element of that name, or the default when there is no such child.
  std::string ReadValue(std::string_view name, std::string_view default_value) const;

  // A deep copy with no parent.
  Ptr Clone() const;

  // Structural equality: kind, name, text, styles, literals, attributes and children.
  bool operator==(const Node& other) const;

 private:
  NodeType type_;
  std::string name_;
  std::string text_;
  QuoteStyle quote_style_ = QuoteStyle::kDouble;
  ClosingStyle closing_style_ = ClosingStyle::kDefault;
  Literal system_literal_;
  Literal public_literal_;
  std::vector<Ptr> attributes_;
  std::vector<Ptr> children_;
  Node* parent_ = nullptr;
};

}  // namespace kestrune::xml
