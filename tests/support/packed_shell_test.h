// The packed shell as a real process in a real window, for tests that build a publication with the
// shipped tools (kvr-unit, kvr-res, kvr-pack) and run it as a user would: a private Xvfb, the
// user's folders inside a scratch folder, the shell's output in build/e2e-artifacts/, and pages
// that report what they saw to a PHP page of the site (report.php writes "name=value" lines into
// the test's results folder).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_session_manager.h"
#include "support/scratch_folder.h"
#include "support/wait_until.h"

extern char** environ;

namespace kestrune::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest a test waits for one event of the shell (a report, a window, its end, its helper
// processes going) before it gives up. Every wait ends as soon as its event comes or the shell
// ends, so the bound only matters on a loaded machine, where WebKit's start and end take long.
inline constexpr std::chrono::seconds kShellEventWait{180};

inline const fs::path kBuild = KESTRUNE_BINARY_DIR;
inline const fs::path kSource = KESTRUNE_SOURCE_DIR;
inline const fs::path kShell = kBuild / "src/kestrune";
inline const fs::path kPack = kBuild / "tools/package_writer/kvr-pack";
inline const fs::path kResources = kBuild / "tools/resource_block/kvr-res";
inline const fs::path kUnitWriter = kBuild / "tools/unit_writer/kvr-unit";
inline const fs::path kFormWriter = kBuild / "tools/form_writer/kvr-form";
inline const fs::path kFixtureSite = kSource / "tests/e2e/fixtures/shell_site";
inline const fs::path kAppSite = kSource / "tests/e2e/fixtures/app_site";
inline const fs::path kPublishShell = kBuild / "src/kestrune-publish";
inline const fs::path kDemo = kSource / "examples/demo";
inline const fs::path kDemoScripts = kSource / "examples/demo-scripts";
inline const fs::path kBridgeScripts = kSource / "tests/e2e/fixtures/bridge_scripts";
inline const fs::path kArtifacts = kBuild / "e2e-artifacts";
inline const std::string kHome = "http://kestrune.invalid/index.htm";

inline bool InContinuousIntegration() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Without an X server of its own the test is skipped on a developer's machine and fails in CI.
#define REQUIRE_DISPLAY()                                                              \
  do {                                                                                 \
    if (!display_.Start()) {                                                           \
      if (InContinuousIntegration()) FAIL() << "CI needs Xvfb for the shell's window"; \
      GTEST_SKIP() << "Xvfb cannot be started";                                        \
    }                                                                                  \
  } while (0)

inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a command line through the shell and answers its standard output.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  const int result = pclose(pipe);
  if (status) *status = result;
  return output;
}

// One run of a shipped tool (kvr-unit, kvr-form): its exit status (-1: it did not exit) and its
// standard output and standard error together.
struct ToolRun {
  int status = -1;
  std::string output;
};

inline ToolRun RunTool(const fs::path& tool, const std::string& arguments) {
  ToolRun run;
  int raw = 0;
  run.output = RunCommand(Quote(tool.string()) + " " + arguments + " 2>&1", &raw);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// What a page reported: the "name=value" lines report.php wrote.
using Report = std::map<std::string, std::string>;

inline Report ParseReport(const std::string& text) {
  Report report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

inline std::string Field(const Report& report, const std::string& name) {
  const auto found = report.find(name);
  return found == report.end() ? "(missing)" : found->second;
}

inline std::string Describe(const Report& report) {
  std::string text;
  for (const auto& [name, value] : report) text += name + "=" + value + "; ";
  return text;
}

// The processes whose parent is this one (the shell, and whatever the shell left behind: this
// process is their subreaper), as "pid name".
inline std::vector<std::string> ChildProcesses(pid_t except = -1) {
  std::vector<std::string> children;
  const pid_t self = getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      std::ifstream stat_file(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(stat_file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // the process ended while it was being read
    }
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != self || std::stoi(name) == except) continue;
    const size_t open = stat.find('(');
    children.push_back(name + " " + stat.substr(open + 1, close - open - 1) + (state == 'Z' ? " (zombie)" : ""));
  }
  return children;
}

// An X server of the test's own (Xvfb), so that no other test's window takes the focus from the
// save dialog or shows in the screenshots. It never resets: by default Xvfb resets when its last
// client leaves (a shell that ended, an xdotool run), and a shell that connects during the reset
// is refused the display.
class PrivateDisplay {
 public:
  ~PrivateDisplay() { Stop(); }

  // Starts the server; false when it cannot be started.
  bool Start() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    const std::string fd_text = std::to_string(pipe_fds[1]);
    std::vector<std::string> arguments = {"Xvfb",         "-displayfd", fd_text, "-screen", "0",
                                          "1280x1024x24", "-nolisten",  "tcp",   "-noreset"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int result = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (result != 0) {
      pid_ = -1;
      close(pipe_fds[0]);
      return false;
    }
    // The server writes its display number once it accepts clients.
    std::string number;
    pollfd ready{pipe_fds[0], POLLIN, 0};
    for (char c = 0;
         number.find('\n') == std::string::npos && poll(&ready, 1, 20000) == 1 && read(pipe_fds[0], &c, 1) == 1;)
      number += c;
    close(pipe_fds[0]);
    if (number.find('\n') == std::string::npos) {
      Stop();
      return false;
    }
    name_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

class PackedShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "config", "cache", "data", "tmp", "pub", "results", "saved"})
      fs::create_directory(scratch_ / name);
    // The user's runtime folder holds the shell's sockets, whose paths must stay short: a
    // folder of its own directly below /tmp, like /run/user/<uid>.
    std::string runtime = "/tmp/kr-XXXXXX";
    ASSERT_NE(mkdtemp(runtime.data()), nullptr);
    runtime_ = runtime;
    fs::create_directories(kArtifacts);
    // Whatever the shell leaves behind when it ends is handed to this process, so the test
    // sees it and can reap it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void TearDown() override {
    if (shell_ > 0) {
      kill(shell_, SIGKILL);
      waitpid(shell_, nullptr, 0);
    }
    EndLeftovers();
    display_.Stop();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (!runtime_.empty()) fs::remove_all(runtime_);
  }

  // A copy of site_source with the demo's scripts compiled into "tzvint\pc", as the compiler
  // packs every publication.
  fs::path StageSite(const fs::path& site_source, const std::string& name = "site") {
    const fs::path site = scratch_ / name;
    fs::copy(site_source, site, fs::copy_options::recursive);
    fs::create_directories(site / "tzvint/pc");
    for (const char* unit : {"main", "global"}) {
      int status = -1;
      const std::string output = RunCommand(
          Quote(kUnitWriter.string()) + " compile " + Quote((kDemoScripts / (std::string(unit) + ".zvs")).string()) +
              " " + Quote((site / "tzvint/pc" / (std::string(unit) + ".zvx")).string()) + " 2>&1",
          &status);
      EXPECT_EQ(status, 0) << unit << ": " << output;
    }
    fs::copy_file(kDemoScripts / "mainformui.zvsc", site / "tzvint/pc/mainformui.zvsc");
    return site;
  }

  // The fixture site with the demo's image, video and scripts, told where to write its reports.
  fs::path MakeTestSite() {
    const fs::path site = StageSite(kFixtureSite);
    fs::create_directory(site / "media");
    fs::copy_file(kDemo / "media/logo.png", site / "media/logo.png");
    fs::copy_file(kDemo / "media/clip.webm", site / "media/clip.webm");
    WriteTextFile(site / "results_folder.php", "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
    return site;
  }

  // A copy of the shell with the site appended; with_start_texts sets its start-up texts as a
  // build for this test would (a progress dialog, a single-instance name of its own), else it
  // keeps the defaults (neither).
  fs::path PackShell(const fs::path& site, bool with_start_texts = true) {
    fs::path patched = kShell;
    int status = -1;
    if (with_start_texts) {
      patched = scratch_ / "shell-with-strings";
      const std::string rewrite =
          RunCommand(Quote(kResources.string()) + " rewrite " + Quote(kShell.string()) + " " + Quote(patched.string()) +
                         " --string '7=Opening the test publication...'"
                         " --string 8=KestruneShellEndToEnd 2>&1",
                     &status);
      EXPECT_EQ(status, 0) << rewrite;
    }
    const fs::path packed = scratch_ / "pub" / "shell-test";
    const std::string pack =
        RunCommand(Quote(kPack.string()) + " --shell " + Quote(patched.string()) + " --site " + Quote(site.string()) +
                       " --runtime " + Quote((kSource / "examples/demo-runtime").string()) + " --output " +
                       Quote(packed.string()) + " 2>&1",
                   &status);
    EXPECT_EQ(status, 0) << pack;
    return packed;
  }

  // Starts the packed shell with the user's folders inside the scratch folder, no session bus or
  // session manager, and its output in the artifacts folder.
  void StartShell(const fs::path& program, const std::string& home_url) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string variable = *entry;
      bool replaced = false;
      for (const char* name :
           {"HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_DATA_HOME=", "TMPDIR=", "XDG_RUNTIME_DIR=",
            "DBUS_SESSION_BUS_ADDRESS=", "SESSION_MANAGER=", "NO_AT_BRIDGE=", "DISPLAY=", "XAUTHORITY="})
        replaced = replaced || variable.starts_with(name);
      if (!replaced) environment.push_back(variable);
    }
    const fs::path root = scratch_.path();
    environment.push_back("HOME=" + (root / "home").string());
    environment.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    environment.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    environment.push_back("XDG_DATA_HOME=" + (root / "data").string());
    environment.push_back("TMPDIR=" + (root / "tmp").string());
    environment.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    // No session bus: nothing may start one for the shell (it would outlive the shell), and
    // no accessibility bridge.
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" +
                          (session_bus_.empty() ? "unix:path=" + (root / "no-session-bus").string() : session_bus_));
    if (!session_manager_.empty()) environment.push_back("SESSION_MANAGER=" + session_manager_);
    environment.push_back("NO_AT_BRIDGE=1");
    environment.push_back("DISPLAY=" + display_.name());
    // Xvfb has no GPU: WebKit draws without compositing.
    if (!std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) environment.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    std::vector<std::string> arguments = {program.string(), "apiid", "0", "page", home_url, "main"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const std::string log = (kArtifacts / (std::string(CurrentTestName()) + ".log")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int result = posix_spawn(&shell_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(result, 0) << "cannot start " << program;
    log_ = log;
  }

  // The prefix that runs a command line's program on the test's own display.
  std::string OnDisplay() const { return "DISPLAY=" + display_.name() + " XAUTHORITY= "; }

  static const char* CurrentTestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  bool ShellRunning() {
    if (shell_ <= 0) return false;
    int status = 0;
    if (waitpid(shell_, &status, WNOHANG) == shell_) {
      shell_ = -1;
      ended_early_ = status;
      return false;
    }
    return true;
  }

  // Waits for a page's report; empty when none came (the shell's output is then in the log).
  Report WaitForReport(const std::string& key, std::chrono::seconds timeout = kShellEventWait) {
    const fs::path file = scratch_ / "results" / (key + ".txt");
    WaitUntil([&] { return fs::exists(file) || !ShellRunning(); }, timeout, 20ms);
    if (fs::exists(file)) return ParseReport(ReadTextFile(file));
    ADD_FAILURE() << "no report \"" << key << "\" from the page"
                  << (shell_ <= 0 ? "; the shell ended with status " + std::to_string(ended_early_) : std::string())
                  << "; shell log " << log_ << ":\n"
                  << ReadTextFile(log_);
    return {};
  }

  // The id of a visible window of the shell whose whole title matches title_pattern (a regular
  // expression), once one appears; empty if none.
  std::string WaitForWindow(const std::string& title_pattern, std::chrono::seconds timeout) {
    std::string ids;
    WaitUntil(
        [&] {
          if (!ShellRunning()) return true;
          ids = RunCommand(OnDisplay() + "xdotool search --all --onlyvisible --pid " + std::to_string(shell_) +
                           " --name " + Quote("^" + title_pattern + "$") + " 2>/dev/null");
          return !ids.empty();
        },
        timeout, 100ms);
    return ids.substr(0, ids.find('\n'));
  }

  // The id of the first visible window of the shell's process, once one appears; empty if none.
  std::string WaitForShellWindow(std::chrono::seconds timeout) {
    std::string ids;
    WaitUntil(
        [&] {
          if (!ShellRunning()) return true;
          ids =
              RunCommand(OnDisplay() + "xdotool search --onlyvisible --pid " + std::to_string(shell_) + " 2>/dev/null");
          return !ids.empty();
        },
        timeout, 100ms);
    return ids.substr(0, ids.find('\n'));
  }

  // Waits for the shell to end by itself; its exit status (-1: it did not end).
  int WaitForExit(std::chrono::seconds timeout) {
    return WaitUntil([&] { return !ShellRunning(); }, timeout, 10ms) ? ended_early_ : -1;
  }

  // Types path into the save dialog's name field and confirms it.
  void AnswerSaveDialog(const std::string& window, const fs::path& path) {
    int status = -1;
    RunCommand(OnDisplay() + "xdotool windowfocus --sync " + window + " 2>&1", &status);
    EXPECT_EQ(status, 0) << "cannot focus the save dialog";
    std::this_thread::sleep_for(300ms);
    RunCommand(OnDisplay() + "xdotool key --clearmodifiers ctrl+a 2>&1");
    RunCommand(OnDisplay() + "xdotool type --delay 15 " + Quote(path.string()) + " 2>&1");
    std::this_thread::sleep_for(200ms);
    RunCommand(OnDisplay() + "xdotool key Return 2>&1", &status);
    EXPECT_EQ(status, 0);
  }

  bool WaitForFile(const fs::path& path, const std::string& content, std::chrono::seconds timeout) {
    return WaitUntil([&] { return fs::exists(path) && ReadTextFile(path) == content; }, timeout, 20ms);
  }

  // Writes what window (an X window id; empty: the whole screen) shows into the artifacts.
  void SaveScreenshot(const std::string& name, const std::string& window = "") {
    const fs::path png = kArtifacts / name;
    int status = -1;
    const std::string output =
        RunCommand(OnDisplay() + "import -window " + (window.empty() ? std::string("root") : window) + " " +
                       Quote(png.string()) + " 2>&1",
                   &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(fs::exists(png) && fs::file_size(png) > 0) << png;
  }

  // Sends signal_number and waits for the shell to end; its exit status (-1: it did not end).
  int EndShell(int signal_number, std::chrono::seconds timeout = kShellEventWait) {
    if (shell_ <= 0) return ended_early_;
    kill(shell_, signal_number);
    int status = 0;
    if (!WaitUntil([&] { return waitpid(shell_, &status, WNOHANG) == shell_; }, timeout, 10ms)) return -1;
    shell_ = -1;
    return status;
  }

  // The processes the shell left behind, given a moment to finish ending (the engine's helper
  // processes end on their own once the shell's connection to them closes, which a loaded
  // machine may take a few seconds to get to).
  std::vector<std::string> Leftovers() {
    std::vector<std::string> children;
    WaitUntil(
        [&] {
          while (waitpid(-1, nullptr, WNOHANG) > 0) {
          }
          children = ChildProcesses(display_.pid());
          return children.empty();
        },
        kShellEventWait, 20ms);
    return children;
  }

  void EndLeftovers() {
    for (const std::string& child : ChildProcesses(display_.pid())) kill(std::stoi(child), SIGKILL);
    WaitUntil(
        [&] {
          while (waitpid(-1, nullptr, WNOHANG) > 0) {
          }
          return ChildProcesses(display_.pid()).empty();
        },
        kShellEventWait, 5ms);
  }

  // What the shell keeps only while it runs: its per-run folders and the virtual data folder.
  void ExpectNothingLeftOnDisk() {
    for (const auto& entry : fs::directory_iterator(runtime_))
      EXPECT_FALSE(entry.path().filename().string().starts_with("kestrune-run-")) << entry.path();
    EXPECT_FALSE(fs::exists(scratch_ / "pub" / "Data"));
  }

  void ExpectCleanEnd(int signal_number) {
    const int status = EndShell(signal_number);
    ASSERT_NE(status, -1) << "the shell did not end after signal " << signal_number << "; log:\n" << ReadTextFile(log_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status << "; log:\n"
                                                               << ReadTextFile(log_);
    const std::vector<std::string> left = Leftovers();
    std::string names;
    for (const std::string& child : left) names += child + "\n";
    EXPECT_TRUE(left.empty()) << "processes left behind:\n" << names;
    ExpectNothingLeftOnDisk();
  }

  // The visible windows of the shell's process.
  std::vector<std::string> ShellWindows() {
    std::vector<std::string> windows;
    std::istringstream ids(
        RunCommand(OnDisplay() + "xdotool search --onlyvisible --pid " + std::to_string(shell_) + " 2>/dev/null"));
    for (std::string id; std::getline(ids, id);)
      if (!id.empty()) windows.push_back(id);
    return windows;
  }

  // Waits until window has this X geometry ("X=60 Y=70 WIDTH=500 HEIGHT=400"); the last one seen.
  std::string WaitForGeometry(const std::string& window, const std::string& wanted, std::chrono::seconds timeout) {
    std::string seen;
    WaitUntil(
        [&] {
          std::istringstream lines(
              RunCommand(OnDisplay() + "xdotool getwindowgeometry --shell " + window + " 2>/dev/null"));
          seen.clear();
          for (std::string line; std::getline(lines, line);)
            if (line.starts_with("X=") || line.starts_with("Y=") || line.starts_with("WIDTH=") ||
                line.starts_with("HEIGHT="))
              seen += (seen.empty() ? "" : " ") + line;
          return seen == wanted;
        },
        timeout, 100ms);
    return seen;
  }

  PrivateDisplay display_;
  ScratchFolder scratch_;
  fs::path runtime_;
  pid_t shell_ = -1;
  int ended_early_ = -1;
  std::string log_;
  // The session bus the shell is given; empty: none.
  std::string session_bus_;
  // The X session manager the shell is given; empty: none.
  std::string session_manager_;
};

}  // namespace kestrune::testing
