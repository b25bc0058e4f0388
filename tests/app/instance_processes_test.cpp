// The single-instance guard between real processes (tests/support/instance_probe.cpp): a second
// instance hands over its command line and ends, the first raises "OnStartOtherInstance" with
// that line current during the event and its own afterwards; "FALSE" lets instances run side by
// side; the lock of a killed first instance does not block the next start.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/scratch_folder.h"

// Passed to posix_spawn, so each probe inherits the test process's environment.
extern char** environ;

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Runs one instance probe with its stdout on a pipe, which the test reads line by line. The
// destructor kills and reaps a child that has not been waited for.
class Probe {
 public:
  // The probe gets the run folder and the instance name first, then the extra arguments. When the
  // spawn fails, pid_ becomes -1, and the pipe's only writer is closed, so ReadLine gives "<eof>".
  Probe(const std::string& folder, const std::string& name, const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and the child's copy of the read end is
    // closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> all{KESTRUNE_INSTANCE_PROBE, folder, name};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its own write end; otherwise read would never see end of file after the
    // child exits.
    close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }
  ~Probe() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(out_);
  }

  // The next line it prints, or "<timeout>" / "<eof>".
  std::string ReadLine(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Lines already buffered are returned before any further read, because one chunk may hold
      // several lines or only part of one.
      if (size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "<timeout>";
      pollfd fd{out_, POLLIN, 0};
      // A poll that times out or fails goes back to the deadline check, which then returns
      // "<timeout>".
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      // A read of zero means the child has closed its output.
      if (got <= 0) return "<eof>";
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }
  int Wait() {
    int status = 0;
    // reaped_ stops the destructor from killing and waiting on a child that has already been
    // reaped.
    if (waitpid(pid_, &status, 0) == pid_) reaped_ = true;
    // A child ended by a signal, such as SIGKILL from Kill, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

class InstanceProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = (scratch_.path() / "run").string();
    // Each test gets a new, empty run folder with mode 0700 for the lock and the socket.
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  }
  testing::ScratchFolder scratch_;
  std::string folder_;
};

TEST_F(InstanceProcessesTest, TheSecondHandsItsUtf8LineToTheFirstAndEnds) {
  Probe first(folder_, "Pub Instance", {"page", "index.htm"});
  // Waiting for "first" ensures the first probe holds the guard before the second one starts.
  ASSERT_EQ(first.ReadLine(), "first");

  Probe second(folder_, "Pub Instance", {"page", "http://kestrune.invalid/Größe übersicht.htm", "main"});
  EXPECT_EQ(second.ReadLine(), "second delivered");
  EXPECT_EQ(second.Wait(), 0);

  // The handed line quotes the argument that contains blanks, and its non-ASCII characters arrive
  // unchanged.
  const std::string handed = "instance_probe page \"http://kestrune.invalid/Größe übersicht.htm\" main";
  // The main unit's handler runs first, then the user unit's. The event count follows, and the
  // first instance's own line is current again afterwards.
  EXPECT_EQ(first.ReadLine(), "during main:OnStartOtherInstance: " + handed);
  EXPECT_EQ(first.ReadLine(), "during user:OnStartOtherInstance: " + handed);
  EXPECT_EQ(first.ReadLine(), "events 2");
  EXPECT_EQ(first.ReadLine(), "after: instance_probe page index.htm");
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(InstanceProcessesTest, FalseSwitchesTheGuardOff) {
  Probe first(folder_, "FALSE", {});
  Probe second(folder_, "FALSE", {});
  EXPECT_EQ(first.ReadLine(), "off");
  EXPECT_EQ(second.ReadLine(), "off");
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  // With the guard off, neither probe leaves a file in the run folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder_)) << "no lock, no socket";
}

TEST_F(InstanceProcessesTest, AKilledFirstInstanceDoesNotBlockTheNextStart) {
  {
    Probe first(folder_, "Pub", {});
    ASSERT_EQ(first.ReadLine(), "first");
    // SIGKILL gives the probe no chance to remove its lock or socket, so both stay behind for the
    // next start.
    first.Kill();
  }
  Probe next(folder_, "Pub", {"again"});
  EXPECT_EQ(next.ReadLine(), "first") << "the lock and the socket left behind are taken over";
  Probe second(folder_, "Pub", {"third"});
  EXPECT_EQ(second.ReadLine(), "second delivered");
  // The instance that took over the stale files is now the one that receives the third probe's
  // line.
  EXPECT_EQ(next.ReadLine(), "during main:OnStartOtherInstance: instance_probe third");
}

}  // namespace
}  // namespace kestrune
