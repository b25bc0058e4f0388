// Child processes: argument vectors, scrubbed environments, descriptors, ending and reaping,
// running from memory, and dying with the shell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/os/system/process_spawner.h"
#include "support/wait_until.h"

namespace kestrune::os {
namespace {

// Reads a pipe to its end.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  return text;
}

std::string RunAndCapture(SpawnRequest request) {
  request.stdout_mode = ChildOutput::kPipe;
  auto child = ProcessSpawner::Instance().Spawn(request);
  std::string out = ReadAll(child->stdout_fd());
  auto status = child->WaitUntil(Clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(status && status->exited && status->code == 0);
  return out;
}

bool Reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(ProcessSpawner, ArgumentsEnvironmentFolderAndStandardInputAreExactlyWhatWasGiven) {
  SpawnRequest echo;
  echo.program = "/bin/echo";
  echo.arguments = {"echo", "$HOME; rm -rf x", "`id`", "two words"};
  EXPECT_EQ(RunAndCapture(echo), "$HOME; rm -rf x `id` two words\n");

  ::setenv("KESTRUNE_SHOULD_NOT_LEAK", "1", 1);
  SpawnRequest env;
  env.program = "/usr/bin/env";
  env.environment = {"ONLY=this", "AND=that"};
  EXPECT_EQ(RunAndCapture(env), "ONLY=this\nAND=that\n");
  ::unsetenv("KESTRUNE_SHOULD_NOT_LEAK");

  SpawnRequest pwd;
  pwd.program = "/bin/pwd";
  pwd.working_folder = "/usr/share";
  EXPECT_EQ(RunAndCapture(pwd), "/usr/share\n");

  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::write(input[1], "from stdin", 10), 10);
  ::close(input[1]);
  SpawnRequest cat;
  cat.program = "/bin/cat";
  cat.stdin_fd = input[0];
  EXPECT_EQ(RunAndCapture(cat), "from stdin");
  ::close(input[0]);

  // Signals the shell ignores are not ignored by the child.
  ::signal(SIGUSR1, SIG_IGN);
  SpawnRequest ignored;
  ignored.program = "/bin/grep";
  ignored.arguments = {"grep", "SigIgn", "/proc/self/status"};
  EXPECT_EQ(RunAndCapture(ignored), "SigIgn:\t0000000000000000\n");
  ::signal(SIGUSR1, SIG_DFL);

  // Only descriptors 0 to 2 reach the child.
  SpawnRequest fds;
  fds.program = "/bin/ls";
  fds.arguments = {"ls", "/proc/self/fd"};
  EXPECT_EQ(RunAndCapture(fds), "0\n1\n2\n3\n");  // 3 is ls's own listing of the folder
}

TEST(ProcessSpawner, StartFailuresCarryTheReasonAndLeaveNothingRunning) {
  struct Case {
    const char* name;
    SpawnRequest request;
    const char* reason;
  };
  SpawnRequest missing;
  missing.program = "/nonexistent/program";
  SpawnRequest bad_folder;
  bad_folder.program = "/bin/true";
  bad_folder.working_folder = "/nonexistent/folder";
  SpawnRequest not_elf;
  not_elf.program = "script";
  not_elf.image = std::make_shared<const std::string>("#!/bin/sh\ntrue\n" + std::string(100, '\n'));
  const Case cases[] = {{"missing program", missing, "No such file"},
                        {"missing folder", bad_folder, "No such file"},
                        {"image not ELF", not_elf, "not an x86-64 executable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ProcessSpawner::Instance().Spawn(c.request);
      FAIL() << "started";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed start left a child";
}

TEST(ProcessSpawner, RunsAnExecutableImageFromMemory) {
  std::ifstream file("/bin/echo", std::ios::binary);
  auto image =
      std::make_shared<const std::string>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  ASSERT_TRUE(IsX86_64ElfExecutable(*image));
  SpawnRequest request;
  request.program = "echo-from-memory";
  request.arguments = {"echo", "in memory"};
  request.image = image;
  EXPECT_EQ(RunAndCapture(request), "in memory\n");
}

TEST(ProcessSpawner, TerminateEndsPoliteChildrenAndKillsStubbornOnesAndAlwaysReaps) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // A polite child ends at once, so its grace is only an upper bound for a loaded machine.
    std::chrono::milliseconds grace;
    int expected_signal;
  };
  const Case cases[] = {
      {"ends on SIGTERM", {"sh", "-c", "echo; exec sleep 30"}, std::chrono::seconds(60), SIGTERM},
      {"ignores SIGTERM",
       {"sh", "-c", "trap '' TERM; echo; while :; do sleep 1; done"},
       std::chrono::milliseconds(300),
       SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = c.arguments;
    request.environment = {"PATH=/usr/bin:/bin"};
    request.stdout_mode = ChildOutput::kPipe;
    auto child = ProcessSpawner::Instance().Spawn(request);
    // The child says when it is ready, so the signal never lands before the shell's trap.
    char ready = 0;
    ASSERT_EQ(::read(child->stdout_fd(), &ready, 1), 1);
    EXPECT_FALSE(child->TryWait().has_value());
    const pid_t pid = child->pid();
    ExitStatus status = child->Terminate(c.grace);
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.code, c.expected_signal);
    EXPECT_TRUE(Reaped(pid));
    EXPECT_FALSE(child->Signal(SIGTERM));
  }
  // The destructor of a running child kills and reaps it.
  SpawnRequest sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.arguments = {"sleep", "30"};
  pid_t pid;
  {
    auto child = ProcessSpawner::Instance().Spawn(sleeper);
    pid = child->pid();
  }
  EXPECT_TRUE(Reaped(pid));
}

// True once `pid` has ended (a zombie has), waiting at most a minute: a process killed by a
// signal to its group ends a moment after the signal.
bool Ends(pid_t pid) {
  return testing::WaitUntil([pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
  });
}

TEST(ProcessSpawner, AGroupLeaderTakesWhatItForkedWithItHoweverItEnds) {
  struct Case {
    const char* name;
    const char* script;  // prints the pid of what it forked, then goes on
    enum { kKill, kTerminate, kEndsByItself } end;
  };
  const Case cases[] = {
      {"killed", "sleep 1000 & echo $!; wait", Case::kKill},
      // The forked one says its pid once it ignores SIGTERM, so the signal cannot come before.
      {"told to end, the forked one deaf to it", "(trap '' TERM; exec sh -c 'echo $$; exec sleep 1000') & wait",
       Case::kTerminate},
      {"ends by itself", "sleep 1000 & echo $!", Case::kEndsByItself},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"sh", "-c", c.script};
    request.environment = {"PATH=/usr/bin:/bin"};
    request.stdout_mode = ChildOutput::kPipe;
    request.own_process_group = true;
    auto child = ProcessSpawner::Instance().Spawn(request);
    std::string line;
    char got = 0;
    while (::read(child->stdout_fd(), &got, 1) == 1 && got != '\n') line += got;
    const pid_t forked = std::stoi(line);
    EXPECT_EQ(::getpgid(forked), child->pid());
    switch (c.end) {
      case Case::kKill:
        child->Kill();
        break;
      case Case::kTerminate:
        child->Terminate(std::chrono::seconds(60));
        break;
      case Case::kEndsByItself:
        EXPECT_TRUE(child->WaitUntil(Clock::now() + std::chrono::seconds(60)).has_value());
        break;
    }
    EXPECT_TRUE(Ends(forked)) << forked;
  }
}

TEST(ProcessSpawner, ChildOutlivesTheThreadThatAskedForIt) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  std::unique_ptr<ChildProcess> child;
  pid_t asker_id = 0;
  std::thread asker([&] {
    asker_id = ::gettid();
    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"sh", "-c", "read line && echo \"$line\""};
    request.stdin_fd = input[0];
    request.stdout_mode = ChildOutput::kPipe;
    child = ProcessSpawner::Instance().Spawn(request);
  });
  asker.join();
  ::close(input[0]);
  // The thread's task leaves /proc only after the signals for its end have been sent: a child
  // that was to die with it has its SIGKILL by then and can no longer answer.
  const std::string task = "/proc/self/task/" + std::to_string(asker_id);
  ASSERT_TRUE(testing::WaitUntil([&] { return ::access(task.c_str(), F_OK) != 0; }));
  ASSERT_EQ(::write(input[1], "still here\n", 11), 11);
  ::close(input[1]);
  std::string line;
  char got = 0;
  while (::read(child->stdout_fd(), &got, 1) == 1 && got != '\n') line += got;
  EXPECT_EQ(line, "still here") << "the child died with the thread that asked for it";
  EXPECT_TRUE(child->WaitUntil(Clock::now() + std::chrono::seconds(60)).has_value());
}

// Run in a copy of this test program: starts a long sleep that must die with it, prints its pid
// and waits to be killed.
TEST(ProcessSpawner, HelperShellThatStartsAChild) {
  if (!std::getenv("KESTRUNE_SPAWNER_HELPER")) GTEST_SKIP() << "helper for DiesWithTheShell";
  SpawnRequest request;
  request.program = "/bin/sleep";
  request.arguments = {"sleep", "60"};
  auto child = ProcessSpawner::Instance().Spawn(request);
  std::string line = "helper-child=" + std::to_string(child->pid()) + "\n";
  ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  for (;;) ::pause();  // until the test kills this helper
}

TEST(ProcessSpawner, ChildrenDieWithTheShellAndLeaveNoOrphan) {
  // Orphans of the helper come to this process, so their end can be observed and reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  SpawnRequest helper;
  helper.program = "/proc/self/exe";
  helper.arguments = {"helper", "--gtest_filter=ProcessSpawner.HelperShellThatStartsAChild"};
  helper.environment = {"KESTRUNE_SPAWNER_HELPER=1"};
  helper.die_with_shell = false;
  helper.stdout_mode = ChildOutput::kPipe;
  auto shell = ProcessSpawner::Instance().Spawn(helper);
  // The helper's own test output comes first; the pid is on the line with the marker.
  std::string text;
  char c;
  const std::string marker = "helper-child=";
  while (::read(shell->stdout_fd(), &c, 1) == 1) {
    text += c;
    auto at = text.find(marker);
    if (at != std::string::npos && c == '\n') break;
  }
  auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << "the helper printed no pid: " << text;
  const pid_t grandchild = std::stoi(text.substr(at + marker.size()));

  EXPECT_EQ(shell->Kill().code, SIGKILL);
  int status = 0;
  pid_t done = 0;
  testing::WaitUntil([&] { return (done = ::waitpid(grandchild, &status, WNOHANG)) != 0; });
  ASSERT_EQ(done, grandchild) << "the child outlived its shell";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ProcessSpawner, RecognisesX86_64Executables) {
  std::string elf(64, '\0');
  elf.replace(0, 4,
              "\x7F"
              "ELF");
  elf[4] = 2;
  elf[5] = 1;
  elf[16] = 3;
  elf[18] = 62;
  EXPECT_TRUE(IsX86_64ElfExecutable(elf));
  std::string arm = elf;
  arm[18] = static_cast<char>(183);
  std::string shared_object_32 = elf;
  shared_object_32[4] = 1;
  std::string relocatable = elf;
  relocatable[16] = 1;
  for (const auto& bad : {arm, shared_object_32, relocatable, elf.substr(0, 63), std::string("MZ") + elf})
    EXPECT_FALSE(IsX86_64ElfExecutable(bad));
}

}  // namespace
}  // namespace kestrune::os
