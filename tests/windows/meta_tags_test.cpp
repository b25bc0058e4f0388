// The META-tag reader of dialog pages, as a table of page heads.
#include <gtest/gtest.h>

#include "windows/meta_tags.h"

namespace kestrune {
namespace {

using Lines = std::vector<std::string>;

TEST(MetaTagsTest, PageHeadsGiveTheirNamedMetaTagsInOrder) {
  struct Case {
    const char* name;
    const char* page;
    Lines pairs;
  };
  const Case cases[] = {
      {"quoted",
       R"(<html><head><meta name="WindowWidth" content="600"><meta name="WindowHeight" content="400"></head>)",
       {"WindowWidth=600", "WindowHeight=400"}},
      {"upper case tag and attributes",
       R"(<HEAD><META NAME="HideCaptionButton" CONTENT="1"></HEAD>)",
       {"HideCaptionButton=1"}},
      {"unquoted and self-closing", "<meta name=a content=b /><meta name=c content=d/>", {"a=b", "c=d/"}},
      {"single quotes stay", "<meta name='x' content='y z'>", {"'x'='y z'"}},
      {"quoted value with a space", R"(<meta name="Window Width" content="1 2">)", {"Window Width=1 2"}},
      {"missing name skipped", R"(<meta content="1"><meta name="" content="2"><meta name="k">)", {"k="}},
      {"spaces around = are not a name", R"(<meta name = "a" content="1">)", {}},
      {"attribute without value", R"(<meta http-equiv name="n" content="v">)", {"n=v"}},
      {"stops at the closing head", R"(<head><meta name="a" content="1"></HEAD><meta name="b" content="2">)", {"a=1"}},
      {"without a head: read to the end", R"(<body><meta name="b" content="2"></body>)", {"b=2"}},
      {"comments are not special", R"(<!-- <meta name="c" content="3"> --></head>)", {"c=3"}},
      {"an unclosed tag ends the scan", R"(<meta name="a" content="1"><meta name="b")", {"a=1"}},
      {"a < inside a tag starts the next", R"(<p <meta name="d" content="4">)", {"d=4"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractMetaTags(c.page), c.pairs) << c.name;
}

TEST(MetaTagsTest, IntegersAreReadFromTheFirstPairAndBadValuesKeepTheDefault) {
  const Lines pairs = {"windowheight=400", "WindowHeight=300", "WindowWidth=wide", "HideCaptionButton=-1", "Empty="};
  EXPECT_EQ(MetaInteger(pairs, "WindowHeight", -1), 400);
  EXPECT_EQ(MetaInteger(pairs, "WindowWidth", -1), -1);
  EXPECT_EQ(MetaInteger(pairs, "HideCaptionButton", 0), -1);
  EXPECT_EQ(MetaInteger(pairs, "Empty", 7), 7);
  EXPECT_EQ(MetaInteger(pairs, "Missing", 5), 5);
}

TEST(MetaTagsTest, PagesFullOfOpenBracketsAreReadInOneSweep) {
  // Each "<" starts a tag that reaches the one ">": read tag by tag, these took minutes.
  const std::string brackets = std::string(1 << 20, '<') + ">" + R"(<meta name="after" content="1">)";
  EXPECT_EQ(ExtractMetaTags(brackets), Lines{"after=1"});
  std::string nested = R"(<meta name="first" content="1">)";
  for (int i = 0; i < 100000; ++i) nested += "<meta ";
  nested += ">";
  EXPECT_EQ(ExtractMetaTags(nested), Lines{"first=1"});
}

TEST(MetaTagsTest, ManyTagsAreBounded) {
  std::string page;
  for (size_t i = 0; i < kMaxMetaTags + 10; ++i) page += "<meta name=n content=" + std::to_string(i) + ">";
  EXPECT_EQ(ExtractMetaTags(page).size(), kMaxMetaTags);
}

}  // namespace
}  // namespace kestrune
