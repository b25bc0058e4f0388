// Starting the desktop's opener and other programs: one argument stays one argument, nothing is
// expanded, missing programs fail clearly, and every child is reaped.
#include "platform/os/desktop/desktop_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/error.h"
#include "support/scratch_folder.h"
#include "support/wait_until.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;

// A scratch folder with programs that write their arguments, each ended by a NUL, to the file
// named by RECORD_FILE (written aside, then moved, so a reader sees it whole).
class DesktopLauncherTest : public ::testing::Test {
 protected:
  // Each script prints "$0" and then every argument, each followed by a NUL, so empty arguments
  // and embedded blanks survive. The write-then-mv makes the record file appear only once it is
  // complete.
  void SetUp() override {
    bin_ = scratch_.path() / "bin";
    fs::create_directories(bin_);
    record_ = scratch_.path() / "arguments";
    for (const char* name : {"xdg-open", "other-program"}) {
      const fs::path script = bin_ / name;
      std::ofstream(script) << "#!/bin/sh\n"
                               "printf '%s\\0' \"$0\" \"$@\" > \"$RECORD_FILE.part\"\n"
                               "mv \"$RECORD_FILE.part\" \"$RECORD_FILE\"\n";
      // owner_all includes execute permission; without it the launcher could not run the scripts.
      fs::permissions(script, fs::perms::owner_all);
    }
  }
  DesktopLauncher Launcher() {
    // The launcher gets this environment list instead of the test's own. bin_ comes first in PATH
    // so "xdg-open" resolves to the recording script, and RECORD_FILE tells the script where to
    // write.
    return DesktopLauncher({"PATH=" + bin_.string() + ":/usr/bin:/bin", "RECORD_FILE=" + record_.string()});
  }
  // The recorded argv[1...], once the program has written it.
  std::vector<std::string> Recorded() {
    // Waiting for the file to exist is enough, because the mv publishes it whole.
    testing::WaitUntil([&] { return fs::exists(record_); });
    std::ifstream in(record_, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> arguments;
    // Splits at each NUL; for example "a\0\0b\0" gives "a", "" and "b".
    for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
      arguments.push_back(bytes.substr(start, end - start));
    // Removing the record means the next call's wait only succeeds on a fresh write.
    fs::remove(record_);
    if (!arguments.empty()) arguments.erase(arguments.begin());  // $0, the script's path
    return arguments;
  }
  static bool Reaped(pid_t pid) {
    // A child ended but not reaped still has its /proc entry (a zombie); waitpid here would
    // reap it in the launcher's place.
    return testing::WaitUntil([pid] { return !fs::exists("/proc/" + std::to_string(pid)); });
  }

  testing::ScratchFolder scratch_;
  fs::path bin_;
  fs::path record_;
};

TEST_F(DesktopLauncherTest, ATargetReachesTheOpenerAsOneUnexpandedArgument) {
  // The targets mix blanks, quotes, shell separators, command substitution, a variable and a
  // leading "--". Any splitting, expansion or option parsing would change what the script records.
  const char* targets[] = {
      "http://example.invalid/a page.html?q=\"quoted\" & 'single'",
      "https://example.invalid/x;rm -rf ~;$(touch pwned)`id`$HOME",
      "--help",
      "/home/user/My Documents/file name.pdf",
  };
  DesktopLauncher launcher = Launcher();
  for (const std::string target : targets) {
    SCOPED_TRACE(target);
    const pid_t pid = launcher.OpenWithDefaultProgram(target);
    // Exactly one recorded argument, equal to the target, shows it was neither split nor expanded.
    EXPECT_EQ(Recorded(), std::vector<std::string>{target});
    EXPECT_TRUE(Reaped(pid)) << "the opener was never reaped";
  }
  // A "pwned" file could only appear if a shell had run the "$(touch pwned)" text. Both working
  // folders a shell might use are checked.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(bin_ / "pwned"));
}

TEST_F(DesktopLauncherTest, AProgramGetsExactlyItsArguments) {
  DesktopLauncher launcher = Launcher();
  // The empty string must stay an argument of its own, and the shell-like last argument must
  // arrive as written.
  const std::vector<std::string> arguments{"/p", "two words", "", "$(id);|&>x"};
  launcher.Start("other-program", arguments);
  EXPECT_EQ(Recorded(), arguments);
  // A name containing a slash is used as given, not looked up on PATH.
  launcher.Start((bin_ / "other-program").string(), {"by path"});
  EXPECT_EQ(Recorded(), std::vector<std::string>{"by path"});
}

TEST_F(DesktopLauncherTest, AMissingProgramFailsWithItsName) {
  // PATH names only a folder that does not exist, so the lookup of "xdg-open" fails; the absolute
  // path fails because the file is not there.
  DesktopLauncher launcher({"PATH=/nonexistent-folder", "RECORD_FILE=" + record_.string()});
  for (const std::string program : {"xdg-open", "/nonexistent-folder/program"}) {
    SCOPED_TRACE(program);
    try {
      if (program == "xdg-open") {
        launcher.OpenWithDefaultProgram("http://example.invalid/");
      } else {
        launcher.Start(program, {});
      }
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      // Whichever call failed, the error text must contain the program's name.
      EXPECT_NE(std::string(error.what()).find(program), std::string::npos) << error.what();
    }
  }
}

TEST(FindProgramOnPath, LooksOnlyInAbsoluteFoldersInOrder) {
  testing::ScratchFolder scratch;
  for (const char* folder : {"first", "second"}) {
    fs::create_directories(scratch.path() / folder);
    std::ofstream(scratch.path() / folder / "tool") << "#!/bin/sh\n";
    fs::permissions(scratch.path() / folder / "tool", fs::perms::owner_all);
  }
  std::ofstream(scratch.path() / "first" / "plain") << "not executable";
  fs::create_directories(scratch.path() / "first" / "folder");
  const std::string first = (scratch.path() / "first").string();
  const std::string second = (scratch.path() / "second").string();
  struct Case {
    const char* name;
    std::string program;
    std::string path;
    std::optional<std::string> found;
  };
  // "second:first" finds second/tool because second is listed first. In "::first" the empty
  // entries are ignored. In "first:second" the relative entry is skipped even though it would
  // resolve here. A file without execute permission and a folder are not programs. "./tool" is
  // returned unchanged because it contains a slash.
  const Case cases[] = {
      {"first match wins", "tool", second + ":" + first, second + "/tool"},
      {"empty entries skipped", "tool", "::" + first, first + "/tool"},
      {"relative folders skipped", "tool", "first:" + second, second + "/tool"},
      {"not executable", "plain", first, std::nullopt},
      {"a folder is no program", "folder", first + ":" + second, std::nullopt},
      {"absent", "missing", first + ":" + second, std::nullopt},
      {"a name with a slash stays", "./tool", first, "./tool"},
      {"empty name", "", first, std::nullopt},
  };
  const fs::path before = fs::current_path();
  // Inside the scratch folder, the relative entry "first" and the name "./tool" do resolve, so a
  // miss can only come from deliberately skipping them.
  fs::current_path(scratch.path());
  for (const Case& c : cases) EXPECT_EQ(FindProgramOnPath(c.program, c.path), c.found) << c.name;
  // The working folder is process-wide state, so it is restored for later tests; the loop uses
  // EXPECT, so this line is still reached after a failure.
  fs::current_path(before);
}

}  // namespace
}  // namespace kestrune::os
