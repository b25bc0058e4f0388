#include "scheme/scheme_resolver.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/error.h"
#include "base/text.h"

namespace kestrune {
namespace {

struct ResolveCase {
  std::string url;
  std::string path;
  std::string query = "";
  std::string path_info = "";
  bool php = false;
};

SchemeResolveHooks HooksWithEntries(std::set<std::string> entries) {
  SchemeResolveHooks hooks;
  hooks.has_entry = [entries = std::move(entries)](const std::string& path) {
    return entries.contains(AsciiLower(path));
  };
  return hooks;
}

SchemeResolution Resolve(const std::string& url, const SchemeResolveHooks& hooks, SchemeHeaders headers = {}) {
  return ResolveSchemeRequest({"GET", url, std::move(headers), ""}, hooks);
}

TEST(SchemeResolverTest, ResolvesUrlsToPackagePaths) {
  const std::string h = "http://kestrune.invalid";
  const ResolveCase cases[] = {
      {h + "/sub/page.html?x=1", "sub\\page.html", "x=1"},
      {h + "/p.htm#top?x=1", "p.htm", "x=1"},
      {h + "/p.htm?x=1#frag", "p.htm", "x=1#frag"},
      {h + "/app/index.php/users/7?sort=asc", "app\\index.php", "sort=asc", "/users/7", true},
      {h + "/a.php/b.php/c", "a.php\\b.php", "", "/c", true},
      {h + "/App/Index.PHP/u/7", "App\\Index.PHP", "", "/u/7", true},  // path info in any case
      {h + "/v.phpx/a.php", "v.phpx\\a.php", "", "", true},
      {h + "/page.htm/extra", "page.htm"},
      {h + "/page.htm/extra/more?q=1", "page.htm", "q=1"},
      {h + "/docs.old/notes", "docs.old"},
      {h + "/kept.old/notes", "kept.old\\notes"},  // the archive holds that page
      {h + "/kept.old/", "kept.old\\index.htm"},   // and that folder's index
      {h + "/", "index.htm"},
      {"tzv://anyhost", "index.htm"},
      {h + "/empty/", "empty\\index.xhtml"},
      {h + "/phpsite/", "phpsite\\index.php", "", "", true},
      {h + "/a%20b.html", "a b.html"},
      {h + "/x%23y.html", "xy.html"},
      {"tzv://any/kestrune.invalid/x.htm", "x.htm"},
      {h + "/localhost/a.htm", "a.htm"},
      {h + "/docs/localhost/a.htm", "docs\\localhost\\a.htm"},
      {h + "/docs/kestrune.invalid/a.htm", "docs\\kestrune.invalid\\a.htm"},
      {h + "/X.PHP", "X.PHP", "", "", true},
      {h + "/y.Php5", "y.Php5", "", "", true},
      {h + "/z.INC", "z.INC", "", "", true},
      {h + "/t.phtml", "t.phtml"},
      {h + "/c.c", "c.c"},
      {h + "/p.p", "p.p"},
      {h + "/noext", "noext"},
      {"https://kestrune.invalid/%C3%A4.htm", "\xC3\xA4.htm"},
  };
  const auto hooks = HooksWithEntries(
      {"index.htm", "kept.old\\notes", "kept.old\\index.htm", "phpsite\\index.php", "phpsite\\index.htm"});
  for (const auto& c : cases) {
    const SchemeResolution r = Resolve(c.url, hooks);
    EXPECT_EQ(r.path, c.path) << c.url;
    EXPECT_EQ(r.query, c.query) << c.url;
    EXPECT_EQ(r.path_info, c.path_info) << c.url;
    EXPECT_EQ(r.is_php, c.php) << c.url;
    EXPECT_FALSE(r.unsafe_path) << c.url;
  }
  EXPECT_EQ(Resolve(h + "/sub/page.html?x=1", hooks).request_uri, "/sub/page.html?x=1");
  EXPECT_EQ(Resolve(h + "/sub/page.html?x=1", hooks).mime_type, "text/html");
  EXPECT_EQ(Resolve(h + "/s/APP.MJS", hooks).mime_type, "text/javascript");
}

TEST(SchemeResolverTest, MarksPathsThatWouldLeaveTheirRoot) {
  const std::string h = "http://kestrune.invalid";
  const std::string hostile[] = {
      h + "/..%2f..%2fetc/passwd",
      h + "/%5c..%5cshell.state",
      h + "/a/..%5c..%5cx.htm",
      h + "/a%00b.htm",
      h + "/C%7c/x.htm",
      h + "/x:y.htm",
      h + "/%2e/a.htm",
      h + "/sub/%2e%2e/a.htm",
      h + "/%2fetc/passwd",
      h + "/a%0d%0ab.htm",
  };
  for (const auto& url : hostile) EXPECT_TRUE(Resolve(url, {}).unsafe_path) << url;
  EXPECT_FALSE(Resolve(h + "/a..b.htm", {}).unsafe_path);
}

TEST(SchemeResolverTest, DefaultHomeReplacesPathsWithoutExtension) {
  SchemeResolveHooks hooks = HooksWithEntries({"index.htm"});
  hooks.default_home = "start\\home.htm";
  for (const char* path : {"/", "/docs/", "/docs/readme"}) {
    EXPECT_EQ(Resolve(std::string("http://kestrune.invalid") + path, hooks).path, "start\\home.htm") << path;
  }
  EXPECT_EQ(Resolve("http://kestrune.invalid/p.html", hooks).path, "p.html");
}

TEST(SchemeResolverTest, RangeModeOnlyForMediaWithARangeHeader) {
  const SchemeHeaders range = {{"Accept", "*/*"}, {"range", "bytes=0-"}, {"Range", "bytes=5-"}};
  const auto media = Resolve("http://kestrune.invalid/v.mp4", {}, range);
  EXPECT_TRUE(media.range_mode);
  EXPECT_EQ(media.range_value, "bytes=0-");
  EXPECT_FALSE(Resolve("http://kestrune.invalid/v.mp4", {}).range_mode);
  EXPECT_FALSE(Resolve("http://kestrune.invalid/p.html", {}, range).range_mode);
  EXPECT_TRUE(Resolve("http://kestrune.invalid/a.MP3", {}, range).range_mode);
}

TEST(SchemeResolverTest, RouterSeesTheRequestAndMayRedirect) {
  std::vector<std::string> seen;
  SchemeResolveHooks hooks;
  hooks.router = [&](const std::string& url, const std::string& path, const std::string& info,
                     const std::string& query) {
    seen = {url, path, info, query};
    return path == "old.php" ? std::string("http://kestrune.invalid/new.htm") : std::string();
  };
  const auto redirected = Resolve("http://kestrune.invalid/old.php/x?y=1", hooks);
  EXPECT_EQ(seen, (std::vector<std::string>{"http://kestrune.invalid/old.php/x?y=1", "old.php", "/x", "y=1"}));
  EXPECT_EQ(redirected.redirect_url, "http://kestrune.invalid/new.htm");
  const auto normal = Resolve("http://kestrune.invalid/other.htm", hooks);
  EXPECT_EQ(normal.redirect_url, "");
  EXPECT_EQ(normal.path, "other.htm");
}

TEST(SchemeResolverTest, AFailingRouterLeavesTheRequestToNormalResolution) {
  std::vector<std::string> log;
  SchemeResolveHooks hooks;
  hooks.router = [](auto&&...) -> std::string { throw Error("script error in OnRouterURL"); };
  hooks.debug_log = [&](const std::string& line) { log.push_back(line); };
  const auto r = Resolve("http://kestrune.invalid/p.htm", hooks);
  EXPECT_EQ(r.path, "p.htm");
  EXPECT_EQ(r.redirect_url, "");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("script error"), std::string::npos);
}

TEST(SchemeResolverTest, PhpPathInfoPatternSplitsScriptAndPathInfo) {
  struct Case {
    std::string path;
    bool matches;
    std::string script;
    std::string info;
  };
  const Case cases[] = {
      {"/app/index.php/users/7", true, "/app/index.php", "/users/7"},
      {"/APP/Index.PHP/x", true, "/APP/Index.PHP", "/x"},
      {"/a.php/b.php/c", true, "/a.php/b.php", "/c"},  // greedy: the last ".php/" splits
      {"/index.php", false, "", ""},
      {"/index.php\n/x", false, "", ""},
  };
  for (const auto& c : cases) {
    auto match = PhpPathInfoRegex().Search(c.path);
    ASSERT_EQ(match.has_value(), c.matches) << c.path;
    if (!match) continue;
    EXPECT_EQ(match->Group(1), c.script) << c.path;
    EXPECT_EQ(match->Group(2), c.info) << c.path;
  }
}

}  // namespace
}  // namespace kestrune
