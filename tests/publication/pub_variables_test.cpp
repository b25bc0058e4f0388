// Publication variables: the two groups, folded names, the fall-back and the lock.
#include "publication/pub_variables.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrune {
namespace {

class PubVariablesTest : public ::testing::Test {
 protected:
  xml::Document state_{"zvpub"};
  PubVariables variables_{state_};

  size_t CountIn(std::string_view group) {
    const xml::Node* node = state_.Root()->FindElement(group);
    return node ? node->Elements().size() : 0;
  }
};

TEST(FoldVariableNameTest, UpperCasesAsciiAndUmlautsOnly) {
  const struct {
    const char* name;
    const char* folded;
  } cases[] = {
      {"zvNoDragDrop", "ZVNODRAGDROP"},
      {"gr\xC3\xA4\xC3\xB6\xC3\xBC", "GR\xC3\x84\xC3\x96\xC3\x9C"},  // ä ö ü
      {"\xC3\x84rger", "\xC3\x84RGER"},                              // Ä stays
      {"caf\xC3\xA9", "CAF\xC3\xA9"},                                // é is not folded
      {"stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E"},  // nor ß
      {"x\xC3"
       "a",
       "X\xC3"
       "A"},  // a broken sequence keeps its bytes
      {"a_1-b", "A_1-B"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldVariableName(c.name), c.folded) << c.name;
}

// The document that removing the name from both groups and appending it to one gives, done by
// searching the document itself: what every set must leave, however the variables find names.
void ReferenceSet(xml::Document& document, std::string_view name, std::string_view value, bool stored) {
  const std::string key = FoldVariableName(name);
  xml::Node* root = document.Root();
  for (std::string_view group : {kTempVarGroup, kPermVarGroup})
    if (xml::Node* node = root->FindElement(group)) node->DeleteElements(key);
  root->FindOrCreateElement(stored ? kPermVarGroup : kTempVarGroup).AppendElement(key).SetValue(value);
}

TEST_F(PubVariablesTest, SetsLeaveTheDocumentThatSearchingItWouldGive) {
  // A loaded document may hold a name twice, attributes and an empty group.
  const char* loaded =
      "<zvpub><PermVar><A>1</A><B x='1'>2</B><A>dup</A><C/></PermVar><TempVar/><Other>o</Other></zvpub>";
  variables_.WithDocument([&](xml::Document& document) { document.LoadText(loaded); });
  xml::Document reference;
  reference.LoadText(loaded);
  uint32_t x = 7;
  for (int step = 0; step < 3000; ++step) {
    x = x * 1103515245u + 12345u;
    const std::string name = std::string(1, "abcdefgh"[(x >> 8) % 8]) + std::to_string((x >> 12) % 5);
    const std::string value = (x >> 20) % 7 == 0 ? "" : std::to_string(step);
    const bool stored = (x >> 16) % 3 != 0;
    variables_.SetPubVariable(name, value, stored);
    ReferenceSet(reference, name, value, stored);
    ASSERT_EQ(variables_.GetPubVariable(name, "none"), value) << step;
    if (step % 500 == 0) {
      // A change behind the variables' back, as a loaded state file makes.
      variables_.WithDocument([&](xml::Document& document) { document.Root()->DeleteElements(kTempVarGroup); });
      reference.Root()->DeleteElements(kTempVarGroup);
    }
  }
  EXPECT_TRUE(variables_.WithDocument([&](xml::Document& document) { return document == reference; }));
  EXPECT_EQ(variables_.GetPubVariable("b", "none"), "2");
  EXPECT_EQ(variables_.GetPubVariable("OTHER", "none"), "none");
}

TEST_F(PubVariablesTest, SetMovesANameBetweenTheGroups) {
  variables_.SetPubVariable("MyVar", "1", false);
  EXPECT_EQ(variables_.GetPubVariable("MYVAR", "0"), "1");
  variables_.SetPubVariable("myvar", "2", true);
  EXPECT_EQ(variables_.GetPubVariable("MYVAR", "0"), "2");
  EXPECT_EQ(CountIn(kTempVarGroup), 0u);
  EXPECT_EQ(CountIn(kPermVarGroup), 1u);
  variables_.SetPubVariable("MYVAR", "3", false);
  EXPECT_EQ(CountIn(kPermVarGroup), 0u);
  EXPECT_EQ(CountIn(kTempVarGroup), 1u);
}

TEST_F(PubVariablesTest, TemporaryValueEqualToTheDefaultFallsBackToStored) {
  // Only the document can hold a name in both groups (a loaded or edited one): the temporary
  // value that equals the caller's default gives way to the stored one.
  variables_.SetPubVariable("v", "stored", true);
  state_.Root()->FindOrCreateElement(kTempVarGroup).AppendElement("V").SetValue("d");
  EXPECT_EQ(variables_.GetPubVariable("v", "d"), "stored");
  EXPECT_EQ(variables_.GetPubVariable("v", "other"), "d");

  // Setting removes the name from both groups: no stored value comes back.
  variables_.SetPubVariable("v", "d", false);
  EXPECT_EQ(variables_.GetPubVariable("v", "d"), "d");
  EXPECT_EQ(CountIn(kPermVarGroup), 0u);
}

TEST_F(PubVariablesTest, EmptyValueReadsAsEmptyNotAsTheDefault) {
  variables_.SetPubVariable("e", "", false);
  EXPECT_EQ(variables_.GetPubVariable("e", "dflt"), "");
  variables_.SetPubVariable("s", "", true);
  EXPECT_EQ(variables_.GetPubVariable("s", "dflt"), "");
  EXPECT_EQ(variables_.GetPubVariable("unknown", "dflt"), "dflt");
}

TEST_F(PubVariablesTest, NoDragDropIsReportedToTheHandler) {
  std::vector<bool> seen;
  variables_.SetPubVariable("zvnodragdrop", "1", false);  // no handler yet: nothing to tell
  variables_.SetNoDragDropHandler([&](bool off) { seen.push_back(off); });
  variables_.SetPubVariable("ZVNoDragDrop", "1", false);
  variables_.SetPubVariable("zvnodragdrop", "0", true);
  variables_.SetPubVariable("other", "1", false);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(PubVariablesTest, ManyThreadsSetAndReadSafely) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i % 10);
        variables_.SetPubVariable(name, std::to_string(i), i % 2 == 0);
        variables_.GetPubVariable(name, "");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(variables_.GetPubVariable("T" + std::to_string(t) + "_9", ""), "199");
  EXPECT_EQ(CountIn(kTempVarGroup) + CountIn(kPermVarGroup), 40u);
}

}  // namespace
}  // namespace kestrune
