// The header and footer templates of an exported PDF, expanded into one page's line.
#include "platform/engine/page_marks.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace kestrune::engine {
namespace {

const PageMarkValues kValues{"Ledger & Co", "http://kestrune.invalid/index.htm", "12/16/26", 2, 7};

TEST(PageMarks, TemplatesShowTheValuesOfTheirClassesAsABrowserShowsTheText) {
  struct Case {
    const char* page_template;
    const char* expected;
  };
  const Case cases[] = {
      {"Confidential", "Confidential"},
      {"Page <span class=pageNumber></span> of <span class='totalPages'></span>", "Page 2 of 7"},
      {"<div style='font-size:8px'><span class=\"title\"></span> - <span class=\"date\"></span></div>",
       "Ledger & Co - 12/16/26"},
      // The value takes the element's place, whatever it held; other classes stay beside it.
      {"<b class=\"x url y\">old <i>text</i></b>!", "http://kestrune.invalid/index.htm!"},
      {"<span class=pageNumber><span>a</span>b</span>/", "2/"},
      // Of two classes the later kind wins, as in the engine's own filling in.
      {"<span class='totalPages pageNumber'></span>", "7"},
      // Markup that shows nothing, entities, and white space collapsed to single spaces.
      {"<style>.x{color:red}</style><script>document.write('no')</script><!-- note -->  A &amp;\n\tB &lt;c&gt; "
       "&#65;&#x42;",
       "A & B <c> AB"},
      {"one<br>two<p>three</p>", "one two three"},
      {"&unknown; & 1 < 2", "&unknown; & 1 < 2"},
      {"<SPAN CLASS=pageNumber></SPAN>", "2"},
      // Class names are case-sensitive in HTML.
      {"<span class=pagenumber>x</span>", "x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_template);
    EXPECT_EQ(ExpandPageMarkTemplate(c.page_template, kValues), c.expected);
  }
}

TEST(PageMarks, EmptyTemplatesGiveTheDefaultLines) {
  const PageMarkLine header = HeaderLine("", kValues);
  EXPECT_EQ(header.left, "12/16/26");
  EXPECT_EQ(header.center, "Ledger & Co");
  EXPECT_EQ(header.right, "");
  const PageMarkLine footer = FooterLine("", kValues);
  EXPECT_EQ(footer.left, "http://kestrune.invalid/index.htm");
  EXPECT_EQ(footer.center, "");
  EXPECT_EQ(footer.right, "2/7");

  const PageMarkLine custom = FooterLine("<span class=pageNumber></span>", kValues);
  EXPECT_EQ(custom.left, "2");
  EXPECT_TRUE(custom.center.empty() && custom.right.empty());
  // A template that shows nothing leaves its band empty rather than falling back.
  EXPECT_TRUE(HeaderLine("<span></span>", kValues).Empty());
}

TEST(PageMarks, AnOverlongTemplateIsRefused) {
  const std::string limit(kMaxPageMarkTemplate, 'x');
  EXPECT_EQ(ExpandPageMarkTemplate(limit, kValues), limit);
  EXPECT_THROW(ExpandPageMarkTemplate(limit + "x", kValues), FormatError);
  // Unclosed markup reads to the end without looping or reading past it.
  EXPECT_EQ(ExpandPageMarkTemplate("a <span class=title>never closed", kValues), "a Ledger & Co");
  EXPECT_EQ(ExpandPageMarkTemplate("a <b", kValues), "a <b");
  EXPECT_EQ(ExpandPageMarkTemplate("a <!-- b", kValues), "a");
}

}  // namespace
}  // namespace kestrune::engine
