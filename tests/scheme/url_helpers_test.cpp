/*
 * Checks the URL helpers against tables of inputs and expected outputs. ParseURL splits a full
 * URL, or resolves a relative one against a base, into six string parts. HtmlPathToDosPath and
 * UrlToPackagePath turn a page URL into a path inside the package by decoding escapes once and
 * swapping slashes for backslashes. The last test chains UrlToPackagePath into IsSafePackagePath,
 * so traversal that only appears after decoding must still be refused.
 */
#include "base/url_helpers.h"

#include <gtest/gtest.h>

#include "base/internal_host.h"
#include "package/package_path.h"

namespace kestrune {
namespace {

// One row of the ParseURL table: the URL, the base a relative URL is resolved against (empty for
// none), and the six parts expected.
struct ParseCase {
  std::string url;
  std::string base;
  UrlParts expected;
};

TEST(ParseUrlTest, SplitsUrlsIntoTheirParts) {
  // The user ends at the first ':' and the password runs to '@', so 'ann:secret:x' gives user
  // 'ann' and password 'secret:x'. A rooted path gets protocol 'http', while a bare 'page.html'
  // lands in host. Relative paths resolve against the base's directory: '../img/a.png' on
  // '/site/docs/index.html' climbs from '/site/docs/' to '/site/', giving '/site/img/a.png'.
  // Climbing past the root stops at '/'. A base without a slash counts as the root.
  const ParseCase cases[] = {
      {"http://ann:secret:x@example.org:8080/dir/page.php?x=1",
       "",
       {"http", "ann", "secret:x", "example.org", "8080", "/dir/page.php?x=1"}},
      {"http://ann@example.org/", "", {"http", "ann", "", "example.org", "", "/"}},
      {"tzv://anyhost?x", "", {"tzv", "", "", "anyhost", "", "?x"}},
      {"HTTPS://Host", "", {"https", "", "", "Host", "", ""}},
      {"/page.html", "", {"http", "", "", "", "", "/page.html"}},
      {"page.html", "", {"", "", "", "page.html", "", ""}},
      {"../img/a.png", "/site/docs/index.html", {"", "", "", "", "", "/site/img/a.png"}},
      {"../../a.png", "/site/docs/index.html", {"", "", "", "", "", "/a.png"}},
      {"../../../a.png", "/site/docs/index.html", {"", "", "", "", "", "/a.png"}},
      {"./b.html", "/site/docs/index.html", {"", "", "", "", "", "/site/docs/b.html"}},
      {"./b.html", "nobase", {"", "", "", "", "", "/b.html"}},
      {"two words://host/x", "", {"http", "", "", "two words", "", "//host/x"}},
      {"http:/page.htm", "", {"http", "", "", "", "", "/page.htm"}},
      {"mailto:ann@example.org", "", {"mailto", "ann", "", "example.org", "", ""}},
      {"example.org:81/x", "", {"", "", "", "example.org", "81", "/x"}},
      {"", "/base/", {}},
  };
  // Each part is compared on its own, with the URL in the message, so a failure names both the
  // field and the row.
  for (const auto& c : cases) {
    const UrlParts parts = ParseURL(c.url, c.base);
    EXPECT_EQ(parts.protocol, c.expected.protocol) << c.url;
    EXPECT_EQ(parts.user, c.expected.user) << c.url;
    EXPECT_EQ(parts.password, c.expected.password) << c.url;
    EXPECT_EQ(parts.host, c.expected.host) << c.url;
    EXPECT_EQ(parts.port, c.expected.port) << c.url;
    EXPECT_EQ(parts.path, c.expected.path) << c.url;
  }
}

// Escapes are decoded in a single pass, so '%2541' gives '%41' and not 'A'. A '|', written as is
// or decoded from '%7C', turns into ':' only when the path holds a '/'. '%E9' is not valid UTF-8
// alone, so it is kept as one character and comes out as two bytes.
TEST(HtmlPathToDosPathTest, DecodesOnceAndTurnsSlashesIntoBackslashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"%41bc/d%7Ce", "Abc\\d:e"},
      {"%20x.htm", " x.htm"},
      {"C|/dir/file.htm", "C:\\dir\\file.htm"},
      {"a%zzb%41", "a%zzb%41"},  // a bad escape stops decoding: the rest stays encoded
      {"100%", "100%"},
      {"1%4", "1%4"},
      {"no|slash", "no|slash"},  // "|" changes only in a path with "/"
      // one pass: a decoded "%" is never decoded again
      {"%252e%252e/x", "%2e%2e\\x"},
      {"%2541", "%41"},
      // escapes become bytes, read as UTF-8; stray bytes one character each
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"%E9", "\xC3\xA9"},
      {"caf%E9/%E2%82%AC", "caf\xC3\xA9\\\xE2\x82\xAC"},
      {"\xC3\xA9%41",
       "\xC3\xA9"
       "A"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(HtmlPathToDosPath(input), expected) << input;
}

// '%00' decodes to a real NUL inside the result rather than being dropped; refusing that path is
// left to IsSafePackagePath.
TEST(HtmlPathToDosPathTest, NulEscapeIsKeptForTheSafetyCheckToRefuse) {
  const std::string path = HtmlPathToDosPath("a%00b.php");
  // The length is given so the expected string is not cut at its NUL.
  EXPECT_EQ(path, std::string("a\0b.php", 7));
  EXPECT_FALSE(IsSafePackagePath(path));
}

// The scheme and host are dropped, and so is a first segment naming the internal host or
// 'localhost' in any case, but only when it is first: 'docs/localhost/a.htm' keeps it. Spaces are
// trimmed before decoding, so '%20x.htm' keeps its decoded space while '/ a.htm ' loses both. The
// query is cut, but a '#' fragment stays in the name.
TEST(UrlToPackagePathTest, MapsPageUrlsToPackagePaths) {
  const std::string host(kInternalHost);
  const std::pair<std::string, std::string> cases[] = {
      {"http://" + host + "/docs/a.htm?x=1", "docs\\a.htm"},
      {"tzv://anyhost/index.php", "index.php"},
      {"http://" + host + "/docs/localhost/a.htm", "docs\\localhost\\a.htm"},
      {"http:/localhost/a.htm", "a.htm"},
      {"http:/LOCALHOST/a.htm", "a.htm"},
      {"/" + host + "/page.htm", "page.htm"},
      {"/KESTRUNE.INVALID/page.htm", "page.htm"},
      {"/docs/" + host + "/page.htm", "docs\\" + host + "\\page.htm"},
      {"/%20x.htm", " x.htm"},  // trimmed before decoding
      {"/ a.htm ", "a.htm"},
      {"tzv://h/page.htm#top", "page.htm#top"},
      {"tzv://h/dir/caf%C3%A9.htm", "dir\\caf\xC3\xA9.htm"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(UrlToPackagePath(url), expected) << url;
}

// Only a scheme at the very start counts, lowered, never one nested in the query. 'mailto' is
// reported while 'javascript' gives nothing, and a rooted path counts as 'http'.
TEST(GetUrlProtocolTest, GivesTheLowerCaseProtocolOrNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"javascript:go()?u=http://x", ""},
      {"Mailto:ann@example.org", "mailto"},
      {"HTTPS://example.org/a?b=ftp://c", "https"},
      {"tzv://host/a", "tzv"},
      {"page.htm", ""},
      {"/page.htm", "http"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(GetUrlProtocol(url), expected) << url;
}

// Positions are 1-based. In 'a/b/c/d' the slashes sit at 2, 4 and 6, and n = -1 gives the last
// one. A fourth slash that isn't there gives the length plus one, 8. n of 0, n below -1, and a
// last occurrence that doesn't exist all give 0.
TEST(PosCountTest, FindsTheNthAndTheLastOccurrence) {
  struct Case {
    int n;
    size_t expected;
  };
  const Case cases[] = {{1, 2}, {2, 4}, {3, 6}, {4, 8}, {-1, 6}, {0, 0}, {-2, 0}};
  for (const auto& c : cases) EXPECT_EQ(PosCount("/", "a/b/c/d", c.n), c.expected) << c.n;
  // The search resumes one character after a match, so the second 'aa' is found at 2.
  EXPECT_EQ(PosCount("aa", "aaa", 2), 2u);  // occurrences may overlap
  EXPECT_EQ(PosCount("x", "abc", -1), 0u);
  EXPECT_EQ(PosCount("x", "abc", 1), 4u);
}

// Before decoding, none of these spells '..' or a rooted path; UrlToPackagePath's decoding is what
// exposes them to IsSafePackagePath.
TEST(IsSafePackagePathTest, CatchesTraversalThatOnlyAppearsAfterDecoding) {
  const std::string cases[] = {"/%2e%2e/secret.php", "/docs/%2E%2E%5C%2E%2E%5Cx", "/%2Fetc/passwd"};
  for (const auto& url : cases) EXPECT_FALSE(IsSafePackagePath(UrlToPackagePath(url))) << url;
}

}  // namespace
}  // namespace kestrune
