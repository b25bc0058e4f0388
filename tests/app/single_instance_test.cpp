/*
 * Checks that one process per instance name becomes the first instance and that later ones hand
 * their command line to it and end. Second instances run in forked children so that they compete
 * with the guard held by the test process, and they report what happened through their exit code.
 * The cases cover names and command lines that switch the guard off, stale files left by a killed
 * holder, a holder that never listens, runtime folders the guard will not use, lines that cannot
 * be carried, and the file names built from instance names. The last case covers the current
 * command line while a handed-over line is being handled.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include "base/error.h"
#include "publication/command_line.h"
#include "support/received_hand_overs.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Role = SingleInstanceGuard::Role;
using testing::ReceivedHandOvers;
using testing::ScratchFolder;

// Builds settings with a two-second hand-over deadline, so a second instance waits a bounded time
// for the first to take its line.
SingleInstanceGuard::Settings MakeSettings(const std::filesystem::path& folder, std::string name,
                                           std::string command_line, os::HandOverHandler handler = {}) {
  SingleInstanceGuard::Settings settings;
  settings.instance_name = std::move(name);
  settings.command_line = std::move(command_line);
  settings.runtime_folder = folder;
  // An empty handler is replaced by one that drops the line, so the settings never carry an empty
  // function.
  settings.on_other_instance = handler ? std::move(handler) : [](std::string) {};
  settings.deadline = 2s;
  return settings;
}

// Runs a guard in a child process and returns its exit status: 0 when the child was a second
// instance whose command line was delivered, 1 when it became the first, 2 otherwise.
int RunSecondInstance(const std::filesystem::path& folder, const std::string& name, const std::string& command_line) {
  pid_t child = fork();
  if (child == 0) {
    // Starts at 2, so an exception or any unexpected role leaves the "otherwise" status.
    int code = 2;
    try {
      auto guard = SingleInstanceGuard::Run(MakeSettings(folder, name, command_line));
      if (guard.role() == Role::kFirst) code = 1;
      // Both must hold for 0: the guard asks to end and the line was delivered.
      if (guard.ShouldEnd() && guard.hand_over_result() == os::HandOverResult::kDelivered) code = 0;
    } catch (...) {
    }
    // The guard has already been destroyed at the end of the try block; _exit then skips the test
    // framework's exit handlers in the child.
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal yields -1, which matches none of the expected statuses.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstanceTest, SecondInstanceHandsItsCommandLineToTheFirstAndEnds) {
  ScratchFolder scratch;
  ReceivedHandOvers received;
  auto first = SingleInstanceGuard::Run(MakeSettings(scratch.path(), "My Publication", "shell", received.Handler()));
  ASSERT_EQ(first.role(), Role::kFirst) << first.problem();
  // Quoted spaces, a URL and non-ASCII UTF-8 check that the line arrives byte for byte.
  const std::string second_line = "\"/opt/my shell/shell\" page \"http://host/ä ö.html?q=1\" main 日本";
  EXPECT_EQ(RunSecondInstance(scratch.path(), "My Publication", second_line), 0);
  EXPECT_EQ(RunSecondInstance(scratch.path(), "My Publication", "shell third"), 0);
  // The order is fixed because each child is waited for before the next one starts.
  EXPECT_EQ(received.lines(), (std::vector<std::string>{second_line, "shell third"}));
  // Another publication's name is another guard.
  auto other = SingleInstanceGuard::Run(MakeSettings(scratch.path(), "Other Publication", "shell"));
  EXPECT_EQ(other.role(), Role::kFirst);
}

TEST(SingleInstanceTest, GuardOffRunsInstancesSideBySide) {
  ScratchFolder scratch;
  struct Case {
    const char* name;
    const char* command_line;
  };
  // Each case is expected to turn the guard off: the name "FALSE", an empty name, or a command
  // line with --TYPE=renderer.
  const std::vector<Case> cases = {
      {"FALSE", "shell"},
      {"", "shell"},
      {"Pub", "shell --TYPE=renderer --lang=de"},
  };
  for (const auto& c : cases) {
    auto first = SingleInstanceGuard::Run(MakeSettings(scratch.path(), c.name, c.command_line));
    auto second = SingleInstanceGuard::Run(MakeSettings(scratch.path(), c.name, c.command_line));
    EXPECT_EQ(first.role(), Role::kOff) << c.name << " " << c.command_line;
    EXPECT_EQ(second.role(), Role::kOff) << c.name << " " << c.command_line;
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "a guard that is off leaves no files";
  // Only "FALSE" exactly switches it off.
  auto first = SingleInstanceGuard::Run(MakeSettings(scratch.path(), "false", "shell"));
  EXPECT_EQ(first.role(), Role::kFirst);
  // The lowercase name gives a real guard, so the child hands its line over and reports 0.
  EXPECT_EQ(RunSecondInstance(scratch.path(), "false", "shell"), 0);
}

TEST(SingleInstanceTest, AKilledFirstInstanceLeavesNothingThatBlocks) {
  ScratchFolder scratch;
  // The pipe makes the parent wait until the child holds the guard, so the kill cannot land before
  // the lock and socket exist.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto guard = SingleInstanceGuard::Run(MakeSettings(scratch.path(), "Pub", "shell"));
    char byte = guard.role() == Role::kFirst ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    // The child blocks here until SIGKILL, so no destructor runs and the guard's files stay
    // behind.
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(std::filesystem::exists(InstanceSocketPath(scratch.path(), "Pub"))) << "the stale socket stays";

  ReceivedHandOvers received;
  // Despite the stale socket file, the new guard must become first and listen again.
  auto guard = SingleInstanceGuard::Run(MakeSettings(scratch.path(), "Pub", "shell", received.Handler()));
  ASSERT_EQ(guard.role(), Role::kFirst) << guard.problem();
  EXPECT_EQ(RunSecondInstance(scratch.path(), "Pub", "shell again"), 0);
  EXPECT_EQ(received.lines(), std::vector<std::string>{"shell again"});
}

TEST(SingleInstanceTest, AHolderThatNeverListensDropsTheLineButTheSecondStillEnds) {
  ScratchFolder scratch;
  // The test takes the lock itself and never listens, so a guard finds a holder but nobody to
  // connect to.
  auto lock = os::InstanceLock::TryAcquire(InstanceLockPath(scratch.path(), "Pub"));
  ASSERT_TRUE(lock.has_value());
  auto settings = MakeSettings(scratch.path(), "Pub", "shell");
  // A short deadline keeps the failed hand-over quick.
  settings.deadline = 100ms;
  auto second = SingleInstanceGuard::Run(settings);
  EXPECT_TRUE(second.ShouldEnd());
  EXPECT_EQ(second.hand_over_result(), os::HandOverResult::kNoListener);
  EXPECT_FALSE(second.problem().empty());
}

TEST(SingleInstanceTest, LockProblemsRunWithoutTheGuard) {
  ScratchFolder scratch;
  auto open_folder = scratch.path() / "open";
  std::filesystem::create_directory(open_folder);
  // With mode 0755 the guard reports kUnguarded with a problem text instead of failing.
  chmod(open_folder.c_str(), 0755);
  auto shared = SingleInstanceGuard::Run(MakeSettings(open_folder, "Pub", "shell"));
  EXPECT_EQ(shared.role(), Role::kUnguarded);
  EXPECT_FALSE(shared.problem().empty());

  auto locked_folder = scratch.path() / "ro";
  std::filesystem::create_directory(locked_folder);
  // Without write permission the guard cannot create its files.
  chmod(locked_folder.c_str(), 0500);
  if (access(locked_folder.c_str(), W_OK) != 0) {  // root writes anyway
    auto guard = SingleInstanceGuard::Run(MakeSettings(locked_folder, "Pub", "shell"));
    EXPECT_EQ(guard.role(), Role::kUnguarded);
  }
}

TEST(SingleInstanceTest, ACommandLineThatCannotBeCarriedIsAnError) {
  ScratchFolder scratch;
  auto first = SingleInstanceGuard::Run(MakeSettings(scratch.path(), "Pub", "shell"));
  ASSERT_EQ(first.role(), Role::kFirst);
  // A line containing the byte 0xFF makes Run throw Error while another instance holds the guard.
  EXPECT_THROW(SingleInstanceGuard::Run(MakeSettings(scratch.path(), "Pub", "shell \xFF")), Error);
}

TEST(SingleInstanceTest, InstanceNamesBecomeDistinctSafeFileNames) {
  // The names cover path traversal, slashes, dot names, non-ASCII text, and two 200-character
  // names that differ only in their last character, so a shortened stem must still keep them
  // apart.
  const std::vector<std::string> names = {
      "Pub",
      "My Pub",
      "My%20Pub",
      "My_Pub",
      "../../etc/passwd",
      "a/b",
      "Ünïcødé",
      "..",
      ".",
      std::string(200, 'a'),
      std::string(199, 'a') + "b",
      std::string(100, '/'),
  };
  std::set<std::string> stems;
  for (const auto& name : names) {
    std::string stem = InstanceFileStem(name);
    EXPECT_LE(stem.size(), 48u) << name;
    EXPECT_EQ(stem.find('/'), std::string::npos) << name;
    EXPECT_TRUE(stems.insert(stem).second) << "two names share the stem " << stem;
    // Whatever the name, the socket must sit directly inside the runtime folder.
    EXPECT_EQ(InstanceSocketPath("/run/user/1000", name).parent_path(), "/run/user/1000") << name;
  }
  // A space becomes %20, so the literal name "My%20Pub" must get a different stem, as the set
  // above checks.
  EXPECT_EQ(InstanceFileStem("My Pub"), "My%20Pub");
}

TEST(SingleInstanceTest, HandedOverLineIsCurrentOnlyWhileTheEventRuns) {
  SetCurrentCommandLine("shell own");
  std::vector<std::string> seen;
  bool brought_to_front = false;
  OtherInstanceHooks hooks;
  hooks.raise_event = [&](const std::string& line) {
    EXPECT_FALSE(brought_to_front);
    seen.push_back(line);
    seen.push_back(CurrentCommandLine());
  };
  hooks.bring_to_front = [&] { brought_to_front = true; };
  // Leading spaces and the trailing CR LF are trimmed before the event sees the line.
  OnOtherInstanceMessage("  \"/opt/a b/shell\" page \"x y\"\r\n", hooks);
  // During the event, CurrentCommandLine() returns the handed-over line.
  EXPECT_EQ(seen, (std::vector<std::string>{"\"/opt/a b/shell\" page \"x y\"", "\"/opt/a b/shell\" page \"x y\""}));
  EXPECT_TRUE(brought_to_front);
  EXPECT_EQ(CurrentCommandLine(), "shell own");

  hooks.raise_event = [](const std::string&) { throw Error("script failed"); };
  // An exception from the event reaches the caller, and the instance's own line is still restored
  // afterwards.
  EXPECT_THROW(OnOtherInstanceMessage("shell other", hooks), Error);
  EXPECT_EQ(CurrentCommandLine(), "shell own");
}

}  // namespace
}  // namespace kestrune
