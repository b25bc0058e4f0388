// An author makes a publication single instance with kvr-pack's --instance-name, as the
// guide says: the window's caption is the settings' Title (not the page's), and a second start
// of the program hands its command line to the running one, whose main script shows it, and
// ends at once with no window of its own.
#include <gtest/gtest.h>

#include <string>

#include "support/packed_shell_test.h"

namespace kestrune::testing {
namespace {

const fs::path kAuthorInstance = kSource / "tests/e2e/fixtures/author_instance";

class AuthorInstanceE2eTest : public PackedShellTest {
 protected:
  // The command line of a start with the same user's folders and display as StartShell's.
  std::string SecondStart(const fs::path& program, const std::string& url) const {
    const fs::path root = scratch_.path();
    return "env HOME=" + Quote((root / "home").string()) + " XDG_CONFIG_HOME=" + Quote((root / "config").string()) +
           " XDG_CACHE_HOME=" + Quote((root / "cache").string()) + " XDG_DATA_HOME=" + Quote((root / "data").string()) +
           " TMPDIR=" + Quote((root / "tmp").string()) + " XDG_RUNTIME_DIR=" + Quote(runtime_.string()) +
           " DBUS_SESSION_BUS_ADDRESS=unix:path=" + Quote((root / "no-session-bus").string()) +
           " NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 " + OnDisplay() + Quote(program.string()) +
           " apiid 0 page " + Quote(url) + " main";
  }
};

TEST_F(AuthorInstanceE2eTest, TheTitleIsTheCaptionAndASecondStartIsHandedToTheFirst) {
  REQUIRE_DISPLAY();
  const fs::path site = StageSite(kAuthorInstance / "site");
  int status = -1;
  std::string output =
      RunCommand(Quote(kUnitWriter.string()) + " compile " + Quote((kAuthorInstance / "scripts/main.zvs").string()) +
                     " " + Quote((site / "tzvint/pc/main.zvx").string()) + " 2>&1",
                 &status);
  ASSERT_EQ(status, 0) << output;
  const fs::path program = scratch_ / "pub" / "instance-app";
  const std::string name = "KestruneAuthorInstance" + std::to_string(getpid());
  output = RunCommand(Quote(kPack.string()) + " --shell " + Quote(kShell.string()) + " --site " + Quote(site.string()) +
                          " --runtime " + Quote((kSource / "examples/demo-runtime").string()) + " --instance-name " +
                          name + " --output " + Quote(program.string()) + " 2>&1",
                      &status);
  ASSERT_EQ(status, 0) << output;

  StartShell(program, "http://kestrune.invalid/index.htm");
  ASSERT_FALSE(WaitForWindow("Instance author test", kShellEventWait).empty()) << "log:\n" << ReadTextFile(log_);

  // The second start gives its line to the first and ends with 0 before any window of its own.
  output = RunCommand("timeout 120 " + SecondStart(program, "http://kestrune.invalid/second.htm") + " 2>&1", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << output;
  EXPECT_FALSE(WaitForWindow("handed over: .*second\\.htm.*", kShellEventWait).empty()) << "log:\n"
                                                                                        << ReadTextFile(log_);
  EXPECT_EQ(ShellWindows().size(), 1u) << "the second start opened a window";
  ExpectCleanEnd(SIGTERM);
}

}  // namespace
}  // namespace kestrune::testing
