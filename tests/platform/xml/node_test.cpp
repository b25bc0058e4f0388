// The document model's editing operations.
#include "platform/xml/node.h"

#include <gtest/gtest.h>

#include "platform/xml/document.h"

namespace kestrune::xml {
namespace {

// A second FindOrCreateElement returns the existing element instead of adding a twin.
// DeleteElements removes every matching element, returns their count and keeps children of other
// kinds.
TEST(NodeTest, FindOrCreateAddsOnceAndDeleteRemovesEveryMatch) {
  Document document("zvpub");
  Node& root = *document.Root();
  Node& group = root.FindOrCreateElement("PermVar");
  EXPECT_EQ(&root.FindOrCreateElement("PermVar"), &group);
  EXPECT_EQ(root.FindElement("permvar"), nullptr);  // names compare exactly
  group.AppendElement("A");
  group.AppendText("\n", NodeType::kWhiteSpace);
  group.AppendElement("A");
  group.AppendElement("B");
  EXPECT_EQ(group.DeleteElements("A"), 2u);
  ASSERT_EQ(group.Elements().size(), 1u);
  EXPECT_EQ(group.Elements()[0]->name(), "B");
  EXPECT_EQ(group.children().size(), 2u);  // the white space stays
  EXPECT_TRUE(root.Delete(group));
  EXPECT_FALSE(root.Delete(*document.Root()));  // not its own child
}

// Setting an existing name overwrites the value at the attribute's original position rather than
// appending a new attribute.
TEST(NodeTest, AttributesKeepTheirOrderAndAreReplacedInPlace) {
  Node element(NodeType::kElement, "e");
  element.SetAttribute("z", "1");
  element.SetAttribute("a", "2");
  element.SetAttribute("z", "3");
  ASSERT_EQ(element.attributes().size(), 2u);
  EXPECT_EQ(element.attributes()[0]->name(), "z");
  EXPECT_EQ(element.attributes()[0]->text(), "3");
  EXPECT_EQ(element.AttributeValue("missing", "dflt"), "dflt");
  EXPECT_TRUE(element.RemoveAttribute("z"));
  EXPECT_EQ(element.attributes().size(), 1u);
}

// Value reads only the text child, and SetValue replaces that text rather than adding another one.
TEST(NodeTest, ValuesAndDefaults) {
  Node element(NodeType::kElement, "e");
  element.AppendText("\n\t", NodeType::kWhiteSpace);
  EXPECT_EQ(element.Value(), "");  // white space is not the value
  element.SetValue("x");
  element.SetValue("y");
  EXPECT_EQ(element.Value(), "y");
  EXPECT_EQ(element.children().size(), 2u);
  element.SetValue("");
  EXPECT_EQ(element.children().size(), 1u);  // the empty text leaves no text node
  element.AppendElement("k").SetValue("v");
  // ReadValue looks up a child element by name and returns its value, or the default when no such
  // child exists.
  EXPECT_EQ(element.ReadValue("k", "d"), "v");
  EXPECT_EQ(element.ReadValue("other", "d"), "d");
}

// The clone has no parent, its own children point back at it, and later edits to the source do not
// reach it.
TEST(NodeTest, CloneIsDeepAndIndependent) {
  Document document("r");
  Node& child = document.Root()->AppendElement("c");
  child.SetAttribute("a", "1");
  child.SetValue("v");
  Node::Ptr copy = document.Root()->Clone();
  EXPECT_EQ(*copy, *document.Root());
  EXPECT_EQ(copy->parent(), nullptr);
  EXPECT_EQ(copy->FindElement("c")->parent(), copy.get());
  child.SetValue("changed");
  EXPECT_EQ(copy->ReadValue("c", ""), "v");
  EXPECT_FALSE(*copy == *document.Root());

  Document second = document;  // documents copy deeply too
  document.Root()->DeleteElements("c");
  EXPECT_NE(second.Root()->FindElement("c"), nullptr);
}

// The search is depth first in document order, so the nested x inside the first x is found before
// the later sibling, although both match.
TEST(NodeTest, FindDescendantWalksInDocumentOrder) {
  Document document("r");
  Node& a = document.Root()->AppendElement("x");
  a.AppendElement("x").SetAttribute("n", "deep");
  document.Root()->AppendElement("x").SetAttribute("n", "late");
  const Node* found = document.Root()->FindDescendant([](const Node& n) { return n.FindAttribute("n") != nullptr; });
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->AttributeValue("n"), "deep");
}

}  // namespace
}  // namespace kestrune::xml
