// A publication built with the shipped tools whose page runs script text calling one method of
// each group of the script library (registry, data, utility, files, pages, script, interface,
// server), each checked by what it gives back; the local server it starts answers another
// program on the same machine with the site's PHP and its files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "server/http_client.h"
#include "support/packed_shell_test.h"

namespace kestrune::testing {
namespace {

const fs::path kAuthorLibrary = kSource / "tests/e2e/fixtures/author_library";

// A loopback port nothing listens on now.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

class AuthorLibraryE2eTest : public PackedShellTest {};

TEST_F(AuthorLibraryE2eTest, ScriptTextFromThePageCallsEveryLibraryGroup) {
  REQUIRE_DISPLAY();
  const fs::path site = StageSite(kAuthorLibrary / "site");
  int status = -1;
  const std::string compiled =
      RunCommand(Quote(kUnitWriter.string()) + " compile " + Quote((kAuthorLibrary / "scripts/main.zvs").string()) +
                     " " + Quote((site / "tzvint/pc/main.zvx").string()) + " 2>&1",
                 &status);
  ASSERT_EQ(status, 0) << compiled;
  const fs::path packed = PackShell(site);
  ASSERT_FALSE(HasFailure());
  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  StartShell(packed, "http://kestrune.invalid/index.htm?port=" + std::to_string(port));

  const std::string window = WaitForWindow("zv .*", kShellEventWait);
  ASSERT_FALSE(window.empty()) << "log:\n" << ReadTextFile(log_);
  EXPECT_EQ(RunCommand(OnDisplay() + "xdotool getwindowname " + window),
            "zv reg=reg-ok data=data-ok md5=900150983CD24FB0D6963F7D28E17F72 files=ok page=page-ok script=ok "
            "server=ok\n");

  // Another program asks the local server for a PHP page and a static one.
  struct Case {
    const char* path;
    const char* answer;
  };
  for (const Case& c : {Case{"/hello.php", "php-ok 5"}, Case{"/index.htm", R"(<input id="probe" value="page-ok">)"}}) {
    const test::HttpAnswer answer = test::Get(port, c.path);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_NE(answer.body.find(c.answer), std::string::npos) << c.path << ": " << answer.body;
  }
  ExpectCleanEnd(SIGTERM);
}

}  // namespace
}  // namespace kestrune::testing
