// The packed shell as a real process in a real window (Xvfb in CI): started with the command line
// "apiid 0 page <home> main", it shows a test site from its package on the internal host. The
// site's pages check what they see in JavaScript and report it to a PHP page of the site, which
// writes it into a folder of this test; the test answers the save dialog of a download with
// xdotool, writes a screenshot to build/e2e-artifacts/ and ends the shell with a signal.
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

extern char** environ;

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kBuild = KESTRUNE_BINARY_DIR;
const fs::path kSource = KESTRUNE_SOURCE_DIR;
const fs::path kShell = kBuild / "src/kestrune";
const fs::path kPack = kBuild / "tools/package_writer/kvr-pack";
const fs::path kResources = kBuild / "tools/resource_block/kvr-res";
const fs::path kUnitWriter = kBuild / "tools/unit_writer/kvr-unit";
const fs::path kFixtureSite = kSource / "tests/e2e/fixtures/shell_site";
const fs::path kAppSite = kSource / "tests/e2e/fixtures/app_site";
const fs::path kPublishShell = kBuild / "src/kestrune-publish";
const fs::path kDemo = kSource / "examples/demo";
const fs::path kDemoScripts = kSource / "examples/demo-scripts";
const fs::path kBridgeScripts = kSource / "tests/e2e/fixtures/bridge_scripts";
const fs::path kArtifacts = kBuild / "e2e-artifacts";
const std::string kHome = "http://kestrune.invalid/index.htm";

bool InContinuousIntegration() {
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

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a command line through the shell and answers its standard output.
std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  const int result = pclose(pipe);
  if (status) *status = result;
  return output;
}

// What a page reported: the "name=value" lines report.php wrote.
using Report = std::map<std::string, std::string>;

Report ParseReport(const std::string& text) {
  Report report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

std::string Field(const Report& report, const std::string& name) {
  const auto found = report.find(name);
  return found == report.end() ? "(missing)" : found->second;
}

std::string Describe(const Report& report) {
  std::string text;
  for (const auto& [name, value] : report) text += name + "=" + value + "; ";
  return text;
}

// The processes whose parent is this one (the shell, and whatever the shell left behind: this
// process is their subreaper), as "pid name".
std::vector<std::string> ChildProcesses(pid_t except = -1) {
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

class ShellE2eTest : public ::testing::Test {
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
    testing::WriteTextFile(site / "results_folder.php",
                           "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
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

  // Starts the packed shell with the user's folders inside the scratch folder, no session bus,
  // and its output in the artifacts folder.
  void StartShell(const fs::path& program, const std::string& home_url) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string variable = *entry;
      bool replaced = false;
      for (const char* name :
           {"HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_DATA_HOME=", "TMPDIR=", "XDG_RUNTIME_DIR=",
            "DBUS_SESSION_BUS_ADDRESS=", "NO_AT_BRIDGE=", "DISPLAY=", "XAUTHORITY="})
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
  Report WaitForReport(const std::string& key, std::chrono::seconds timeout = 60s) {
    const fs::path file = scratch_ / "results" / (key + ".txt");
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      if (fs::exists(file)) return ParseReport(testing::ReadTextFile(file));
      if (!ShellRunning()) break;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no report \"" << key << "\" from the page"
                  << (shell_ <= 0 ? "; the shell ended with status " + std::to_string(ended_early_) : std::string())
                  << "; shell log " << log_ << ":\n"
                  << testing::ReadTextFile(log_);
    return {};
  }

  // The id of a visible window of the shell whose whole title matches title_pattern (a regular
  // expression), once one appears; empty if none.
  std::string WaitForWindow(const std::string& title_pattern, std::chrono::seconds timeout) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline && ShellRunning();) {
      std::string ids = RunCommand(OnDisplay() + "xdotool search --all --onlyvisible --pid " + std::to_string(shell_) +
                                   " --name " + Quote("^" + title_pattern + "$") + " 2>/dev/null");
      if (!ids.empty()) return ids.substr(0, ids.find('\n'));
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }

  // The id of the first visible window of the shell's process, once one appears; empty if none.
  std::string WaitForShellWindow(std::chrono::seconds timeout) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline && ShellRunning();) {
      std::string ids =
          RunCommand(OnDisplay() + "xdotool search --onlyvisible --pid " + std::to_string(shell_) + " 2>/dev/null");
      if (!ids.empty()) return ids.substr(0, ids.find('\n'));
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }

  // Waits for the shell to end by itself; its exit status (-1: it did not end).
  int WaitForExit(std::chrono::seconds timeout) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      if (!ShellRunning()) return ended_early_;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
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
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      if (fs::exists(path) && testing::ReadTextFile(path) == content) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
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
  int EndShell(int signal_number, std::chrono::seconds timeout = 30s) {
    if (shell_ <= 0) return ended_early_;
    kill(shell_, signal_number);
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      int status = 0;
      if (waitpid(shell_, &status, WNOHANG) == shell_) {
        shell_ = -1;
        return status;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  // The processes the shell left behind, given a moment to finish ending (the engine's helper
  // processes end on their own once the shell's connection to them closes, which a loaded
  // machine may take a few seconds to get to).
  std::vector<std::string> Leftovers() {
    std::vector<std::string> children;
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      children = ChildProcesses(display_.pid());
      if (children.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    return children;
  }

  void EndLeftovers() {
    for (const std::string& child : ChildProcesses(display_.pid())) kill(std::stoi(child), SIGKILL);
    while (!ChildProcesses(display_.pid()).empty()) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // What the shell keeps only while it runs: its per-run folders and the virtual data folder.
  void ExpectNothingLeftOnDisk() {
    for (const auto& entry : fs::directory_iterator(runtime_))
      EXPECT_FALSE(entry.path().filename().string().starts_with("kestrune-run-")) << entry.path();
    EXPECT_FALSE(fs::exists(scratch_ / "pub" / "Data"));
  }

  void ExpectCleanEnd(int signal_number) {
    const int status = EndShell(signal_number);
    ASSERT_NE(status, -1) << "the shell did not end after signal " << signal_number << "; log:\n"
                          << testing::ReadTextFile(log_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status << "; log:\n"
                                                               << testing::ReadTextFile(log_);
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
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      std::istringstream lines(
          RunCommand(OnDisplay() + "xdotool getwindowgeometry --shell " + window + " 2>/dev/null"));
      seen.clear();
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("X=") || line.starts_with("Y=") || line.starts_with("WIDTH=") ||
            line.starts_with("HEIGHT="))
          seen += (seen.empty() ? "" : " ") + line;
      if (seen == wanted) break;
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }

  PrivateDisplay display_;
  testing::ScratchFolder scratch_;
  fs::path runtime_;
  pid_t shell_ = -1;
  int ended_early_ = -1;
  std::string log_;
  // The session bus the shell is given; empty: none.
  std::string session_bus_;
};

TEST_F(ShellE2eTest, TheSiteRunsInARealWindowAndTheShellEndsCleanlyOnSigterm) {
  REQUIRE_DISPLAY();
  const fs::path packed = PackShell(MakeTestSite());
  ASSERT_FALSE(HasFailure());
  StartShell(packed, kHome);

  // The home page, its style sheet and its image, from the internal host.
  const Report home = WaitForReport("home");
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(Field(home, "title"), "Shell test home") << Describe(home);
  EXPECT_EQ(Field(home, "address"), kHome) << Describe(home);
  EXPECT_EQ(Field(home, "heading_color"), "rgb(18, 52, 86)") << Describe(home);
  EXPECT_EQ(Field(home, "image_width"), "96") << Describe(home);

  // A form POSTed twice: each POST is answered with a redirect that lands on the counter page,
  // and the session cookie of the first answer comes back with every later request.
  const Report first = WaitForReport("counter0");
  ASSERT_FALSE(first.empty());
  const Report after_one = WaitForReport("counter1");
  ASSERT_FALSE(after_one.empty());
  const Report after_two = WaitForReport("counter2");
  ASSERT_FALSE(after_two.empty());
  EXPECT_EQ(Field(first, "method"), "GET") << Describe(first);
  for (const Report* landed : {&after_one, &after_two}) {
    EXPECT_EQ(Field(*landed, "method"), "GET") << Describe(*landed);
    EXPECT_EQ(Field(*landed, "query"), "?after=post") << Describe(*landed);
  }
  EXPECT_EQ(Field(after_one, "word"), "word1") << Describe(after_one);
  EXPECT_EQ(Field(after_two, "word"), "word2") << Describe(after_two);
  ASSERT_TRUE(first.count("session") && !first.at("session").empty()) << Describe(first);
  EXPECT_EQ(Field(after_one, "session"), Field(first, "session"));
  EXPECT_EQ(Field(after_two, "session"), Field(first, "session"));

  // The video: a range request gets 206 with its Content-Range; the element decodes and seeks.
  const Report media = WaitForReport("media");
  ASSERT_FALSE(media.empty());
  const std::string video_size = std::to_string(fs::file_size(kDemo / "media/clip.webm"));
  EXPECT_EQ(Field(media, "range_status"), "206") << Describe(media);
  EXPECT_EQ(Field(media, "content_range"), "bytes 100-1123/" + video_size) << Describe(media);
  EXPECT_EQ(Field(media, "range_bytes"), "1024") << Describe(media);
  EXPECT_EQ(Field(media, "load_event"), "loadeddata") << Describe(media);
  EXPECT_EQ(Field(media, "seek_event"), "seeked") << Describe(media);
  EXPECT_EQ(Field(media, "video_width"), "160") << Describe(media);

  // The download: the page goes to an attachment, the shell asks where to save it, the test
  // answers the dialog, and the file arrives there.
  const std::string dialog = WaitForWindow("Save( As)?", 30s);
  ASSERT_FALSE(dialog.empty()) << "no save dialog; log:\n" << testing::ReadTextFile(log_);
  const fs::path saved = scratch_ / "saved" / "notes-from-the-dialog.txt";
  AnswerSaveDialog(dialog, saved);
  EXPECT_TRUE(WaitForFile(saved, "Notes saved from the shell test.\n", 30s)) << saved;

  SaveScreenshot("shell-window.png", WaitForShellWindow(10s));
  ExpectCleanEnd(SIGTERM);
}

// The other termination signals end the shell as cleanly, and what a page keeps in its web
// storage is there again in the next run.
TEST_F(ShellE2eTest, InterruptAndHangupEndTheShellCleanlyAndWebStorageOutlivesTheRun) {
  REQUIRE_DISPLAY();
  const fs::path packed = PackShell(MakeTestSite());
  ASSERT_FALSE(HasFailure());
  const int signals[] = {SIGINT, SIGHUP};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1) + ", ended by signal " + std::to_string(signals[run]));
    fs::remove(scratch_ / "results" / "home.txt");
    StartShell(packed, kHome + "?stay");
    const Report home = WaitForReport("home");
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(Field(home, "title"), "Shell test home") << Describe(home);
    EXPECT_EQ(Field(home, "earlier_runs"), std::to_string(run)) << Describe(home);
    ExpectCleanEnd(signals[run]);
  }
}

// A termination signal while the save dialog waits for the user ends the shell as cleanly: the
// dialog is answered as cancelled and nothing is saved.
TEST_F(ShellE2eTest, ASigtermWhileTheSaveDialogIsOpenEndsTheShellCleanly) {
  REQUIRE_DISPLAY();
  const fs::path packed = PackShell(MakeTestSite());
  ASSERT_FALSE(HasFailure());
  StartShell(packed, kHome);
  ASSERT_FALSE(WaitForWindow("Save( As)?", 90s).empty()) << "no save dialog; log:\n" << testing::ReadTextFile(log_);
  ExpectCleanEnd(SIGTERM);
  EXPECT_TRUE(fs::is_empty(scratch_ / "saved"));
}

// The demo of the README: its window opens and it ends cleanly, twice in a row (the second
// start finds the state, the engine files and the profile of the first).
TEST_F(ShellE2eTest, TheDemoPublicationOpensItsWindowAndEndsCleanlyOnEveryStart) {
  REQUIRE_DISPLAY();
  const fs::path packed = PackShell(StageSite(kDemo), false);
  ASSERT_FALSE(HasFailure());
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    StartShell(packed, kHome);
    const std::string window = WaitForShellWindow(60s);
    EXPECT_FALSE(window.empty()) << "no window; log:\n" << testing::ReadTextFile(log_);
    if (start == 1 && !window.empty()) {
      // For people to look at: the demo's home page, given a moment to be drawn.
      std::this_thread::sleep_for(3s);
      SaveScreenshot("demo-window.png", window);
    }
    ExpectCleanEnd(SIGTERM);
    bool engine_note_written = false;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_ / "cache"))
      engine_note_written = engine_note_written || entry.path().filename() == "readme.txt";
    EXPECT_TRUE(engine_note_written) << "the runtime archive's file is not in the engine-files folder";
  }
}

// The page bridge from one of the publication's own pages: variables (a stored one is there
// again in the next run), localized strings, a routine of a compiled script with its arguments,
// script text that runs (it makes a folder) and one that does not compile (an error box), the
// window placed where the page asks, the page exported as PDF, a page opened by target, and two
// requests with the same name in flight each answered on its own.
TEST_F(ShellE2eTest, ThePublicationsPagesReachTheShellThroughThePageBridge) {
  REQUIRE_DISPLAY();
  const fs::path site = MakeTestSite();
  int status = -1;
  const std::string compiled =
      RunCommand(Quote(kUnitWriter.string()) + " compile " + Quote((kBridgeScripts / "bridge.zvs").string()) + " " +
                     Quote((site / "tzvint/pc/bridge.zvx").string()) + " 2>&1",
                 &status);
  ASSERT_EQ(status, 0) << compiled;
  const fs::path packed = PackShell(site);
  ASSERT_FALSE(HasFailure());
  const std::string page = "http://kestrune.invalid/bridge.htm";
  StartShell(packed, page);

  const Report bridge = WaitForReport("bridge");
  ASSERT_FALSE(bridge.empty());
  const std::map<std::string, std::string> expected = {
      {"visits_before", "0"},      {"returns", "undefined"},
      {"temp", "temporary value"}, {"number", "42"},
      {"greeting", "Loading..."},  {"missing", "NoSuchKey"},
      {"joined", "left+right"},    {"absent_routine", ""},
      {"same", "first,second"},    {"callback_argument", "1 string"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(Field(bridge, name), value) << name << "; " << Describe(bridge);

  const fs::path results = scratch_ / "results";
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline && !fs::exists(results / "script-ran");)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::is_directory(results / "script-ran")) << "the page's script text did not run";

  const std::string window = WaitForShellWindow(60s);
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(WaitForGeometry(window, "X=60 Y=70 WIDTH=500 HEIGHT=400", 60s), "X=60 Y=70 WIDTH=500 HEIGHT=400");

  const fs::path pdf = results / "page.pdf";
  std::string info;
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    if (fs::exists(pdf) && fs::file_size(pdf) > 0) {
      info = RunCommand("pdfinfo " + Quote(pdf.string()) + " 2>&1", &status);
      if (status == 0) break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status, 0) << "no readable PDF: " << info;
  // "pdflands" is set in the publication's settings: the page is wider than high.
  const size_t size_at = info.find("Page size:");
  ASSERT_NE(size_at, std::string::npos) << info;
  double width = 0, height = 0;
  std::sscanf(info.c_str() + size_at, "Page size: %lf x %lf", &width, &height);
  EXPECT_GT(width, height) << info;

  // The script text that does not compile: its error box, beside the main window.
  std::string box;
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline && box.empty();) {
    for (const std::string& id : ShellWindows())
      if (id != window) box = id;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(box.empty()) << "no error box for the script text that does not compile";
  RunCommand(OnDisplay() + "xdotool windowfocus --sync " + box + " key Return 2>&1");

  const Report next = WaitForReport("bridge_goto");
  EXPECT_EQ(Field(next, "address"), "http://kestrune.invalid/bridge-next.htm") << Describe(next);
  ExpectCleanEnd(SIGTERM);

  // The stored variable is in the state file the first run left.
  StartShell(packed, page + "?second");
  const Report second = WaitForReport("bridge_second");
  EXPECT_EQ(Field(second, "visits_before"), "1") << Describe(second);
  ExpectCleanEnd(SIGTERM);
}

// A shell that cannot open its package shows why in an error box; once the user closes the box
// the shell ends with status 1 and leaves nothing behind.
TEST_F(ShellE2eTest, APackageThatCannotBeOpenedIsReportedAndNothingIsLeft) {
  REQUIRE_DISPLAY();
  const fs::path damaged = PackShell(StageSite(kDemo), false);
  ASSERT_FALSE(HasFailure());
  // Cut the end of the package: the trailer that locates it is gone.
  fs::resize_file(damaged, fs::file_size(damaged) - 64);
  for (const fs::path& program : {kShell, damaged}) {
    SCOPED_TRACE(program.string());
    StartShell(program, kHome);
    const std::string box = WaitForShellWindow(30s);
    ASSERT_FALSE(box.empty()) << "no error box; log:\n" << testing::ReadTextFile(log_);
    RunCommand(OnDisplay() + "xdotool windowfocus --sync " + box + " key Return 2>&1");
    const int status = WaitForExit(30s);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_TRUE(Leftovers().empty());
    ExpectNothingLeftOnDisk();
  }
}

// A site that behaves like a real application (tests/e2e/fixtures/app_site: configuration and
// template files that are not PHP, an empty cache folder it insists on, data of its own in the
// storage folder, a session, an upload, calls into the shell through its PHP side), packed with
// kvr-pack's defaults and run with a real data folder beside the program: its data survives the
// runs, a crash and an update of the package; the update never runs the older code; and of two
// instances at once, the one that closes first takes nothing from the other.
TEST_F(ShellE2eTest, ARealApplicationKeepsItsDataThroughRunsACrashAnUpdateAndTwoInstances) {
  REQUIRE_DISPLAY();
  const fs::path pub = scratch_ / "pub";
  const fs::path data = pub / "Data";
  const fs::path storage = scratch_ / "data" / "Kestrune" / "UserApplication" / "KESTRUNE-APP-E2E";
  const fs::path program = pub / "app";
  const std::string record = ".kestrune-shell-files";
  const auto pack = [&](const std::string& version) {
    const fs::path site = StageSite(kAppSite, "app-" + version);
    fs::create_directory(site / "cache");  // git keeps no empty folder; the package must
    testing::WriteTextFile(site / "results_folder.php",
                           "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
    if (version == "v2") {
      testing::WriteTextFile(site / "lib/version.php", "<?php return 'v2';\n");
      fs::remove(site / "only_in_v1.php");
    }
    int status = -1;
    const std::string output = RunCommand(Quote(kPack.string()) + " --site " + Quote(site.string()) + " --runtime " +
                                              Quote((kSource / "examples/demo-runtime").string()) + " --output " +
                                              Quote(program.string()) + " 2>&1",
                                          &status);
    EXPECT_EQ(status, 0) << output;
  };
  const auto url = [](int run) { return "http://kestrune.invalid/index.php?run=" + std::to_string(run); };
  const auto expect_clean_exit = [&](int status) {
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status << "; log:\n"
                                                                               << testing::ReadTextFile(log_);
  };

  pack("v1");
  ASSERT_FALSE(HasFailure());
  // kvr-pack's default shell is the one without debug information.
  EXPECT_LT(fs::file_size(kPublishShell), fs::file_size(kShell));
  EXPECT_LT(fs::file_size(program), fs::file_size(kShell));
  fs::create_directory(data);

  // First run: every file of the site is there for PHP, the empty folder too.
  StartShell(program, url(1));
  const Report first = WaitForReport("run1");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Field(first, "version"), "v1") << Describe(first);
  EXPECT_EQ(Field(first, "config_name"), "Fixture wiki") << Describe(first);
  EXPECT_EQ(Field(first, "config_items"), "7") << Describe(first);
  EXPECT_EQ(Field(first, "template"), "read") << Describe(first);
  EXPECT_EQ(Field(first, "cache_written"), "1") << Describe(first);
  EXPECT_EQ(Field(first, "visits"), "1") << Describe(first);
  EXPECT_EQ(Field(first, "session_count"), "1") << Describe(first);
  EXPECT_EQ(Field(first, "storage"), storage.string() + "/") << Describe(first);
  EXPECT_EQ(Field(first, "greeting"), "Hello from the package") << Describe(first);
  EXPECT_EQ(Field(first, "variable"), "1") << Describe(first);
  EXPECT_EQ(Field(first, "closing"), "no") << Describe(first);
  const Report upload = WaitForReport("upload1");
  EXPECT_EQ(Field(upload, "moved"), "yes") << Describe(upload);
  for (const char* own_file : {"ini", "ini_beside", "record"})
    EXPECT_EQ(Field(upload, own_file), "404") << own_file << ": " << Describe(upload);
  EXPECT_EQ(testing::ReadTextFile(storage / "uploads" / "run1-note.txt"), "uploaded in run 1\n");
  expect_clean_exit(EndShell(SIGTERM));
  // The shell's files are gone from the data folder; what PHP wrote there stays.
  EXPECT_FALSE(fs::exists(data / "index.php"));
  EXPECT_FALSE(fs::exists(data / "config"));
  EXPECT_FALSE(fs::exists(data / record));
  EXPECT_EQ(testing::ReadTextFile(data / "cache" / "last-run.txt"), "1");

  // Second run: the session and the application's data are there again. Then it is killed.
  StartShell(program, url(2));
  const Report second = WaitForReport("run2");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Field(second, "session_count"), "2") << Describe(second);
  EXPECT_EQ(Field(second, "visits"), "2") << Describe(second);
  WaitForReport("upload2");
  EndShell(SIGKILL);
  Leftovers();
  EXPECT_TRUE(fs::exists(data / "only_in_v1.php")) << "the killed run could not remove its files";
  // The desktop empties the runtime folder at logout: the killed run's journal goes with it.
  for (const auto& entry : fs::directory_iterator(runtime_)) fs::remove_all(entry.path());

  // The package is updated, and two instances run at once.
  pack("v2");
  StartShell(program, url(3));
  const Report third = WaitForReport("run3");
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(Field(third, "version"), "v2") << Describe(third);
  EXPECT_EQ(Field(third, "old_file"), "absent") << Describe(third);
  EXPECT_EQ(Field(third, "session_count"), "3") << Describe(third);
  EXPECT_EQ(Field(third, "visits"), "3") << Describe(third);
  const pid_t third_shell = std::exchange(shell_, -1);
  StartShell(program, url(4));
  const Report fourth = WaitForReport("run4");
  ASSERT_FALSE(fourth.empty());
  EXPECT_EQ(Field(fourth, "version"), "v2") << Describe(fourth);
  EXPECT_EQ(Field(fourth, "visits"), "4") << Describe(fourth);
  const pid_t fourth_shell = std::exchange(shell_, third_shell);
  expect_clean_exit(EndShell(SIGTERM));
  // The fourth still runs its pages after the third has closed.
  shell_ = fourth_shell;
  testing::WriteTextFile(scratch_ / "results" / "go-4", "");
  const Report again = WaitForReport("again4");
  EXPECT_EQ(Field(again, "version"), "v2") << Describe(again);
  EXPECT_EQ(Field(again, "greeting"), "Hello from the package") << Describe(again);
  expect_clean_exit(EndShell(SIGTERM));
  EXPECT_FALSE(fs::exists(data / "index.php"));
  EXPECT_FALSE(fs::exists(data / "only_in_v1.php"));
  EXPECT_FALSE(fs::exists(data / record));
  EXPECT_TRUE(Leftovers().empty());
}

// Closing while a slow page runs waits for it; a second signal ends its PHP process at once,
// and the state file (with what the page stored in it) is saved all the same.
TEST_F(ShellE2eTest, ASecondSignalEndsASlowPageAtOnceAndTheStateIsStillSaved) {
  REQUIRE_DISPLAY();
  const fs::path site = StageSite(kAppSite, "app-slow");
  fs::create_directory(site / "cache");
  testing::WriteTextFile(site / "results_folder.php", "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
  const fs::path program = scratch_ / "pub" / "app";
  int status = -1;
  const std::string output = RunCommand(Quote(kPack.string()) + " --site " + Quote(site.string()) + " --runtime " +
                                            Quote((kSource / "examples/demo-runtime").string()) + " --output " +
                                            Quote(program.string()) + " 2>&1",
                                        &status);
  ASSERT_EQ(status, 0) << output;
  StartShell(program, "http://kestrune.invalid/slow.php");
  ASSERT_FALSE(WaitForReport("slow").empty());
  kill(shell_, SIGTERM);
  // The second signal goes only once the first was heard: two pending signals make one.
  bool heard = false;
  for (const auto deadline = Clock::now() + 60s; !heard && Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    heard = testing::ReadTextFile(log_).find("a second signal ends them at once") != std::string::npos;
  ASSERT_TRUE(heard) << "the first signal was not heard; log:\n" << testing::ReadTextFile(log_);
  // The pool waits 20 s for a running page before it gives up on it; the second signal does not.
  status = EndShell(SIGTERM, 15s);
  ASSERT_NE(status, -1) << "the shell did not end after the second signal; log:\n" << testing::ReadTextFile(log_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
  const std::string log = testing::ReadTextFile(log_);
  EXPECT_NE(log.find("a second signal ends them at once"), std::string::npos) << log;
  EXPECT_NE(log.find("ending the PHP processes now"), std::string::npos) << log;
  EXPECT_TRUE(Leftovers().empty());
  // The next run finds what the page stored.
  StartShell(program, "http://kestrune.invalid/index.php?run=5");
  const Report next = WaitForReport("run5");
  EXPECT_EQ(Field(next, "stored"), "yes") << Describe(next);
  EndShell(SIGTERM);
}

// The main window's interface script of the next test: a tool bar with two buttons and a tool
// pager. "Size" gives the window a size of its own, "Max" maximizes it and saves the placement;
// the next start puts the window back where the saved placement says.
constexpr const char* kUiScript = R"(program MainFormUI;
var bar: TscToolBar; size, max: TscButton; pager: TscToolPager; page: TscToolPagerPage;
    menu: TMainMenu; item: TMenuItem; runs: Integer;

procedure SizeClick(Sender: TObject);
begin
  SetUIProp('main', 'Width', '700');
  SetUIProp('main', 'Height', '500');
  SetUIProp('main', 'Caption', 'sized by ' + Sender.Caption);
end;

procedure MaxClick(Sender: TObject);
begin
  SetUIProp('main', 'WindowState', '2');
  SaveWindowState;
  SetUIProp('main', 'Caption', 'saved maximized ' + GetUIProp('main', 'WindowState'));
end;

procedure AssociateUIMainForm(Info: string);
begin
  menu := TMainMenu.Create(main);
  item := TMenuItem.Create(main); item.Caption := '&Tools'; menu.Items.Add(item);
  bar := TscToolBar.Create(main); bar.Name := 'bar'; bar.Align := alTop; bar.Height := 40; bar.Parent := main;
  size := TscButton.Create(main); size.Name := 'btnSize'; size.Caption := 'Size'; size.Width := 90;
  size.Parent := bar; size.OnClick := SizeClick;
  max := TscButton.Create(main); max.Name := 'btnMax'; max.Caption := 'Max'; max.Width := 90;
  max.Parent := bar; max.OnClick := MaxClick;
  pager := TscToolPager.Create(main); pager.Align := alTop; pager.Parent := main;
  page := pager.CreatePage; pager.Tabs.Items[0].Caption := 'Home';
  RestoreWindowState;
  SetUIProp('main', 'Caption', 'ui ready');
end;

begin
end.
)";

TEST_F(ShellE2eTest, AUiScriptBuildsTheWindowItsButtonsRunRoutinesAndThePlacementOutlivesTheRun) {
  REQUIRE_DISPLAY();
  const fs::path site = MakeTestSite();
  testing::WriteTextFile(site / "tzvint/pc/mainformui.zvsc", kUiScript);
  // A page that stays: the site's home page goes on to a download, whose save dialog would take
  // the clicks meant for the window.
  testing::WriteTextFile(site / "still.htm", "<!DOCTYPE html><title>still</title><p>Nothing happens here.</p>");
  const std::string still = "http://kestrune.invalid/still.htm";
  const fs::path packed = PackShell(site);
  auto click = [&](const std::string& window, int x, int y) {
    int status = -1;
    const std::string output = RunCommand(OnDisplay() + "xdotool mousemove --window " + window + " " +
                                              std::to_string(x) + " " + std::to_string(y) + " click 1 2>&1",
                                          &status);
    EXPECT_EQ(status, 0) << output;
  };
  auto geometry = [&](const std::string& window) {
    return RunCommand(OnDisplay() + "xdotool getwindowgeometry " + window + " 2>&1");
  };
  // The window manager applies a size a while after the shell asks for it.
  auto sized_700x500 = [&](const std::string& window) {
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(100ms))
      if (geometry(window).find("700x500") != std::string::npos) return true;
    return false;
  };

  StartShell(packed, still);
  std::string window = WaitForWindow("ui ready", 60s);
  ASSERT_FALSE(window.empty()) << "the interface script did not run; log:\n" << testing::ReadTextFile(log_);
  std::this_thread::sleep_for(500ms);
  // The menu bar is on top (about 25 pixels), the tool bar under it; its first button is "Size".
  for (int attempt = 0; attempt < 3 && WaitForWindow("sized by Size", 2s).empty(); ++attempt) click(window, 40, 45);
  ASSERT_FALSE(WaitForWindow("sized by Size", 60s).empty()) << "no click reached the routine";
  EXPECT_TRUE(sized_700x500(window)) << geometry(window);
  SaveScreenshot("ui-script-window.png", window);
  click(window, 135, 45);
  ASSERT_FALSE(WaitForWindow("saved maximized 2", 60s).empty()) << testing::ReadTextFile(log_);
  ExpectCleanEnd(SIGTERM);

  // The second run: restored at its normal size, not the size the maximized window had.
  StartShell(packed, still);
  window = WaitForWindow("ui ready", 60s);
  ASSERT_FALSE(window.empty()) << testing::ReadTextFile(log_);
  EXPECT_TRUE(sized_700x500(window)) << geometry(window);
  ExpectCleanEnd(SIGTERM);
}

// The desktop's session manager ends the session while two popup windows are open: the shell
// says the session may end, closes the popups and its window without asking, and ends leaving
// no window, no process and no per-run folder, unregistered from the manager.
TEST_F(ShellE2eTest, TheEndOfTheSessionClosesTheShellWithItsPopupsAndLeavesNothing) {
  REQUIRE_DISPLAY();
  testing::PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  testing::FakeSessionManager manager(bus.address());
  ASSERT_TRUE(manager.serving());
  session_bus_ = bus.address();
  const fs::path packed = PackShell(MakeTestSite());
  ASSERT_FALSE(HasFailure());
  StartShell(packed, "http://kestrune.invalid/popups.htm");
  ASSERT_FALSE(WaitForWindow("Shell test popup a", 90s).empty()) << "log:\n" << testing::ReadTextFile(log_);
  ASSERT_FALSE(WaitForWindow("Shell test popup b", 30s).empty()) << "log:\n" << testing::ReadTextFile(log_);
  EXPECT_GE(ShellWindows().size(), 3u);
  const auto calls_reach = [&](size_t count) {
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
      if (manager.calls().size() >= count) return true;
    return false;
  };
  ASSERT_TRUE(calls_reach(1));
  EXPECT_EQ(manager.calls()[0], "register kestrune");

  manager.Send("QueryEndSession", g_variant_new("(u)", 0u));
  ASSERT_TRUE(calls_reach(2));
  EXPECT_EQ(manager.calls()[1], "response true");
  EXPECT_TRUE(ShellRunning()) << "the query alone closes nothing";
  manager.Send("EndSession", g_variant_new("(u)", 0u));
  const int status = WaitForExit(30s);
  ASSERT_NE(status, -1) << "the shell did not end; log:\n" << testing::ReadTextFile(log_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
  const std::vector<std::string> calls = manager.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], "response true");
  EXPECT_EQ(calls[3], std::string("unregister ") + testing::kSessionClientPath);

  bus.Stop();
  const std::vector<std::string> left = Leftovers();
  std::string names;
  for (const std::string& child : left) names += child + "\n";
  EXPECT_TRUE(left.empty()) << "processes left behind:\n" << names;
  ExpectNothingLeftOnDisk();
}

}  // namespace
}  // namespace kestrune
