/*
 * Implements the node tree: each node owns its attributes and content children through unique
 * pointers, and Append and Insert set the child's parent back-pointer as they take ownership. An
 * attribute node always goes to the attribute list and any other kind to the children, so the two
 * lists never mix. Lookups by name are linear scans that return the first exact match in document
 * order, and Clone and equality recurse over both lists.
 */
#include "platform/xml/node.h"

#include <algorithm>

namespace kestrune::xml {

bool IsContainer(NodeType type) {
  switch (type) {
    case NodeType::kElement:
    case NodeType::kDeclaration:
    case NodeType::kStyleSheet:
    case NodeType::kDocType:
    case NodeType::kDtdElement:
    case NodeType::kDtdAttList:
    case NodeType::kDtdEntity:
    case NodeType::kDtdNotation:
      return true;
    default:
      return false;
  }
}

bool HasName(NodeType type) {
  switch (type) {
    case NodeType::kElement:
    case NodeType::kAttribute:
    case NodeType::kDocType:
    case NodeType::kDtdElement:
    case NodeType::kDtdAttList:
    case NodeType::kDtdEntity:
    case NodeType::kDtdNotation:
      return true;
    default:
      return false;
  }
}

Node::Node(NodeType type, std::string name, std::string value)
    : type_(type), name_(std::move(name)), text_(std::move(value)) {}

const Node* Node::FindAttribute(std::string_view name) const {
  for (const auto& a : attributes_)
    if (a->name_ == name) return a.get();
  return nullptr;
}

std::string Node::AttributeValue(std::string_view name, std::string_view default_value) const {
  const Node* a = FindAttribute(name);
  return a ? a->text_ : std::string(default_value);
}

// An existing attribute keeps its place and quote style and gets only the new text; otherwise the
// new one goes last.
Node& Node::SetAttribute(std::string_view name, std::string_view value) {
  for (auto& a : attributes_) {
    if (a->name_ == name) {
      a->text_ = std::string(value);
      return *a;
    }
  }
  return Append(std::make_unique<Node>(NodeType::kAttribute, std::string(name), std::string(value)));
}

// Only the first attribute with that name goes; false when none matches.
bool Node::RemoveAttribute(std::string_view name) {
  auto it = std::find_if(attributes_.begin(), attributes_.end(), [&](const Ptr& a) { return a->name_ == name; });
  if (it == attributes_.end()) return false;
  attributes_.erase(it);
  return true;
}

Node& Node::Append(Ptr child) {
  // The parent is set before the move, while child still points at the node.
  child->parent_ = this;
  auto& list = child->type_ == NodeType::kAttribute ? attributes_ : children_;
  list.push_back(std::move(child));
  return *list.back();
}

Node& Node::AppendElement(std::string_view name) {
  return Append(std::make_unique<Node>(NodeType::kElement, std::string(name)));
}

Node& Node::AppendText(std::string_view text, NodeType type) {
  return Append(std::make_unique<Node>(type, std::string(), std::string(text)));
}

Node& Node::Insert(size_t index, Ptr child) {
  child->parent_ = this;
  auto& list = child->type_ == NodeType::kAttribute ? attributes_ : children_;
  // The index counts within whichever list the child goes to and is clamped: index 10 on a list of
  // 3 appends as the fourth.
  index = std::min(index, list.size());
  return **list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), std::move(child));
}

// Matches by identity, not by name or content, looking in the attributes first; the returned node
// has no parent and belongs to the caller.
Node::Ptr Node::Detach(const Node& child) {
  for (auto* list : {&attributes_, &children_}) {
    auto it = std::find_if(list->begin(), list->end(), [&](const Ptr& c) { return c.get() == &child; });
    if (it != list->end()) {
      Ptr owned = std::move(*it);
      list->erase(it);
      owned->parent_ = nullptr;
      return owned;
    }
  }
  return nullptr;
}

size_t Node::DeleteElements(std::string_view name) {
  const size_t before = children_.size();
  // Other kinds with a matching name are kept; 5 children losing 2 elements returns 2.
  std::erase_if(children_, [&](const Ptr& c) { return c->IsElement() && c->name_ == name; });
  return before - children_.size();
}

void Node::ClearChildren() { children_.clear(); }

Node* Node::FindElement(std::string_view name) {
  for (auto& c : children_)
    if (c->IsElement() && c->name_ == name) return c.get();
  return nullptr;
}

const Node* Node::FindElement(std::string_view name) const { return const_cast<Node*>(this)->FindElement(name); }

Node& Node::FindOrCreateElement(std::string_view name) {
  if (Node* found = FindElement(name)) return *found;
  return AppendElement(name);
}

std::vector<const Node*> Node::Elements() const {
  std::vector<const Node*> result;
  for (const auto& c : children_)
    if (c->IsElement()) result.push_back(c.get());
  return result;
}

// Children are pushed in reverse so the first child is popped first; this node itself is never
// tested, and non-element nodes are walked through but never passed to the test.
const Node* Node::FindDescendant(const std::function<bool(const Node&)>& test) const {
  // Iterative pre-order walk, so a deep document cannot exhaust the stack.
  std::vector<const Node*> pending;
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) pending.push_back(it->get());
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (node->IsElement() && test(*node)) return node;
    for (auto it = node->children_.rbegin(); it != node->children_.rend(); ++it) pending.push_back(it->get());
  }
  return nullptr;
}

// Only character-data children count, so CDATA and white-space nodes are skipped even when they
// come first.
std::string Node::Value() const {
  for (const auto& c : children_)
    if (c->type_ == NodeType::kCharData) return c->text_;
  return {};
}

void Node::SetValue(std::string_view value) {
  // Acts on the first character-data child only; further ones stay, and a new one is appended
  // after all existing children.
  auto it =
      std::find_if(children_.begin(), children_.end(), [](const Ptr& c) { return c->type_ == NodeType::kCharData; });
  if (value.empty()) {
    if (it != children_.end()) children_.erase(it);
    return;
  }
  if (it != children_.end()) {
    (*it)->text_ = std::string(value);
  } else {
    AppendText(value);
  }
}

// A present child with no character data yields the empty text, not the default.
std::string Node::ReadValue(std::string_view name, std::string_view default_value) const {
  const Node* child = FindElement(name);
  return child ? child->Value() : std::string(default_value);
}

// Appending the cloned attributes and children through Append points their parents at the copy.
Node::Ptr Node::Clone() const {
  auto copy = std::make_unique<Node>(type_, name_, text_);
  copy->quote_style_ = quote_style_;
  copy->closing_style_ = closing_style_;
  copy->system_literal_ = system_literal_;
  copy->public_literal_ = public_literal_;
  for (const auto& a : attributes_) copy->Append(a->Clone());
  for (const auto& c : children_) copy->Append(c->Clone());
  return copy;
}

// The parent pointer is not compared, so equal subtrees in different places are equal; both lists
// must match in length and order.
bool Node::operator==(const Node& other) const {
  const auto same_list = [](const std::vector<Ptr>& a, const std::vector<Ptr>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Ptr& x, const Ptr& y) { return *x == *y; });
  };
  return type_ == other.type_ && name_ == other.name_ && text_ == other.text_ && quote_style_ == other.quote_style_ &&
         closing_style_ == other.closing_style_ && system_literal_ == other.system_literal_ &&
         public_literal_ == other.public_literal_ && same_list(attributes_, other.attributes_) &&
         same_list(children_, other.children_);
}

}  // namespace kestrune::xml
