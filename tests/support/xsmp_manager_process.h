// The tests' X session manager (tests/support/xsmp_manager.cpp) as a child process: the address
// to put in SESSION_MANAGER, the lines it reports and the commands it is sent.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#ifndef KESTRUNE_XSMP_MANAGER
#error "KESTRUNE_XSMP_MANAGER names the test session manager program"
#endif

namespace kestrune::testing {

class XsmpManagerProcess {
 public:
  // "mute": the manager never takes the client in.
  explicit XsmpManagerProcess(bool mute = false) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char program[] = KESTRUNE_XSMP_MANAGER;
    char mute_word[] = "mute";
    char* argv[] = {program, mute ? mute_word : nullptr, nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    fcntl(output_, F_SETFL, O_NONBLOCK);
    const std::string first = NextLine([] { return false; });
    if (first.rfind("address ", 0) == 0) address_ = first.substr(8);
  }
  ~XsmpManagerProcess() {
    Quit();
    if (output_ >= 0) close(output_);
  }
  XsmpManagerProcess(const XsmpManagerProcess&) = delete;
  XsmpManagerProcess& operator=(const XsmpManagerProcess&) = delete;

  bool started() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  void Send(const std::string& command) {
    const std::string line = command + "\n";
    if (input_ >= 0 && write(input_, line.data(), line.size()) < 0) Quit();
  }
  // The next line the manager reports, waiting up to 10 s (serve is called while waiting, so that
  // the client under test can answer; it returns whether it did any work). Empty once it is over.
  std::string NextLine(const std::function<bool()>& serve) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines_.empty() && output_ >= 0 && std::chrono::steady_clock::now() < end) {
      if (serve()) continue;
      pollfd fd{output_, POLLIN, 0};
      poll(&fd, 1, 5);
      char buffer[512];
      const ssize_t got = read(output_, buffer, sizeof buffer);
      if (got == 0) break;
      if (got < 0) continue;
      pending_.append(buffer, static_cast<size_t>(got));
      for (size_t end_of_line; (end_of_line = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, end_of_line));
        pending_.erase(0, end_of_line + 1);
      }
    }
    if (lines_.empty()) return "";
    std::string line = lines_.front();
    lines_.pop_front();
    return line;
  }
  // Ends the manager (its client sees the connection break) and reaps it.
  void Quit() {
    if (input_ >= 0) {
      close(input_);
      input_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::string address_;
  std::string pending_;
  std::deque<std::string> lines_;
};

}  // namespace kestrune::testing
