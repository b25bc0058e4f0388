// Which frame addresses count as the shell's own pages for the page bridge.
#include <gtest/gtest.h>

#include "platform/engine/web_extension/page_origin.h"

namespace kestrune::engine {
namespace {

// Each address is checked against a list of schemes and one host. The private scheme counts for
// any host. http and https count only for the internal host on that scheme's own default port,
// with no user part. Scheme and host are compared without regard to case.
TEST(PageOriginTest, OnlyThePrivateSchemeAndTheInternalHostOnItsDefaultPortsCount) {
  const ShellOrigins origins{{"tzv"}, "kestrune.invalid"};
  struct Case {
    const char* url;
    bool own;
  };
  // Blob, data and about addresses are refused even when they wrap or follow a private-scheme
  // address, because only the outer scheme is looked at.
  const Case cases[] = {
      {"tzv://kestrune.invalid/index.htm", true},
      {"TZV://anything/page.php?x=1", true},
      {"http://kestrune.invalid/index.htm", true},
      {"http://KESTRUNE.invalid:80/a", true},
      {"https://kestrune.invalid/index.htm", true},
      {"HTTPS://kestrune.INVALID:443/a?b", true},
      {"https://kestrune.invalid:80/", false},
      {"http://kestrune.invalid:443/", false},
      {"http://kestrune.invalid:8080/", false},
      {"https://user@kestrune.invalid/", false},
      {"ftp://kestrune.invalid/", false},
      {"http://kestrune.invalid.example.com/", false},
      {"http://evil.example/kestrune.invalid/", false},
      {"http://kestrune.invalid@evil.example/", false},
      {"http://user@kestrune.invalid/", false},
      {"http://127.0.0.1:8000/page.htm", false},
      {"tzvx://kestrune.invalid/", false},
      {"blob:tzv://kestrune.invalid/1234", false},
      {"data:text/html,<b>x</b>", false},
      {"about:blank", false},
      {"about:srcdoc", false},
      {"", false},
      {"not a url", false},
  };
  // The address is streamed on a mismatch, so the failing case is named in the output.
  for (const Case& c : cases) EXPECT_EQ(IsShellOrigin(c.url, origins), c.own) << c.url;
}

TEST(PageOriginTest, WithoutOriginsNothingCounts) {
  // With neither schemes nor a host set, even the private scheme's address is refused.
  EXPECT_FALSE(IsShellOrigin("tzv://kestrune.invalid/", ShellOrigins{}));
  // An empty host turns off the http match, even for the internal host's own address.
  EXPECT_FALSE(IsShellOrigin("http://kestrune.invalid/", ShellOrigins{{"tzv"}, ""}));
  // An address whose host part is empty is refused even though a host is set and no schemes are
  // listed.
  EXPECT_FALSE(IsShellOrigin("http:///path", ShellOrigins{{}, "kestrune.invalid"}));
}

}  // namespace
}  // namespace kestrune::engine
