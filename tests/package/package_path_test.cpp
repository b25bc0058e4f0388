// The one package path rule: what it lets through and every form it refuses, each with the
// checks that refused it before they became one.
#include <gtest/gtest.h>

#include <string>

#include "package/package_path.h"

namespace kestrune {
namespace {

TEST(PackagePathRule, TakesRelativePathsInsideThePackage) {
  const std::string cases[] = {
      "docs\\a.htm",
      "docs/a.htm",
      "a..b\\..c\\d..",  // dots inside a name are part of it
      "...\\a",          // three dots name a folder
      ".hidden\\x",      // as does a leading dot
      "docs\\",          // a folder, trailing separator
      "docs\\\\a.htm",   // an empty segment further on
      "caf\xC3\xA9\\\xE2\x82\xAC.htm",
      "%2e%2e\\x",     // the rule does not decode: this names a folder "%2e%2e"
      "a b\\c.php?x",  // Windows refuses "?" in names, the lookup simply finds nothing
  };
  for (const auto& path : cases) EXPECT_TRUE(IsSafePackagePath(path)) << path;
}

TEST(PackagePathRule, RefusesEveryFormAnyOfTheFormerChecksRefused) {
  // Where the IPC, the URL or the scheme's servable check let a form through before, the
  // comment says so: the rule is the strictest of the three.
  const std::string cases[] = {
      "",  // the URL check let it through
      std::string("a\0b", 3),
      std::string("docs\\\0", 6),
      "a\x01"
      "b.htm",  // controls: the IPC and the URL check let them through
      "a\r\nb.htm",
      "a\tb",
      "\x1f",
      "C:\\a.htm",  // drive letters: the IPC check let them through
      "c:a.htm",
      "C:",
      "x:y.htm",  // ":" anywhere: only the scheme refused it
      "a\\b:stream",
      "..\\a.htm",
      "docs\\..\\..\\etc\\passwd",
      "docs/../a",
      "docs\\..",
      "..",
      ".",  // "." segments: the IPC and the URL check let them through
      ".\\a.htm",
      "docs\\.\\a.htm",
      "docs/.",
      "\\etc\\passwd",
      "/etc/passwd",
      "\\\\server\\share\\a",
      "//server/share/a",
      "\\",
      "/",
  };
  for (const auto& path : cases) EXPECT_FALSE(IsSafePackagePath(path)) << "[" << path << "]";
}

}  // namespace
}  // namespace kestrune
