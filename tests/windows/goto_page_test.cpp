/*
 * Tests GoToPage against a fake launcher and fake main-window frames. A target of _zvexternal or
 * _zvNewInstance, in any letter case, starts a program with the URL as a single argument. Any
 * other target loads the URL into the window under that frame name. A launch that throws is logged
 * rather than passed on. The fixture's services record every launch, load, pending run and log
 * line, so each test reads back exactly what GoToPage did.
 */
#include "windows/goto_page.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace kestrune {
namespace {

// One recorded launcher call; the defaulted equality lets a whole list of launches be compared in
// a single expectation.
struct Launch {
  std::string program;  // empty: the desktop's default program
  std::vector<std::string> arguments;
  bool operator==(const Launch&) const = default;
};

class FakeLauncher : public UrlLauncher {
 public:
  std::vector<Launch> launches;
  bool fail = false;
  // With fail set, both methods throw before recording, so a failed launch leaves launches
  // unchanged.
  void OpenWithDefaultProgram(const std::string& target) override {
    if (fail) throw Error("xdg-open not found");
    launches.push_back({"", {target}});
  }
  void StartProgram(const std::string& program, const std::vector<std::string>& arguments) override {
    if (fail) throw Error("cannot start");
    launches.push_back({program, arguments});
  }
};

// created answers BrowserCreated; clearing it, or nulling main_window in the services, is how a
// test stands for a browser that does not exist yet.
class FakeFrames : public MainWindowFrames {
 public:
  bool created = true;
  std::vector<std::pair<std::string, std::string>> loads;  // url, frame
  bool BrowserCreated() const override { return created; }
  void LoadUrlInFrame(const std::string& url, const std::string& frame) override { loads.emplace_back(url, frame); }
};

class GoToPageTest : public ::testing::Test {
 protected:
  FakeLauncher launcher_;
  FakeFrames frames_;
  int pending_runs_ = 0;
  std::vector<std::string> log_;
  // The fourth value is the program started for _zvNewInstance, as the second test's expected
  // launch shows; the first callback counts pending runs and the second collects log lines.
  GoToPageServices services_{launcher_,
                             &frames_,
                             "http://kestrune.invalid/",
                             "/opt/pub/app",
                             [this] { ++pending_runs_; },
                             [this](const std::string& l) { log_.push_back(l); }};
};

// The window finds the frame (the page alone knows its frames): every other target goes to it
// as it was given.
TEST_F(GoToPageTest, FrameTargetsGoToTheWindowWithTheirUrlMadeWhole) {
  struct Case {
    std::string url, target, loaded, frame;
  };
  // Backslashes become slashes, and a path without a leading slash gets the base URL in front,
  // about:blank included. A URL with its own scheme, or a path starting with /, keeps its start.
  // The frame name passes through in its own case, even one the page may not have.
  const Case cases[] = {
      {"docs\\intro.html", "", "http://kestrune.invalid/docs/intro.html", ""},
      {"/docs/intro.html", "", "/docs/intro.html", ""},
      {"about:blank", "", "http://kestrune.invalid/about:blank", ""},
      {"tzv://x/a\\b.htm", "content", "tzv://x/a/b.htm", "content"},
      {"dodudizu:run('a\\b')", "", "dodudizu:run('a/b')", ""},
      {"https://example.org/a", "nosuchframe", "https://example.org/a", "nosuchframe"},
      {"page.htm", "CONTENT", "http://kestrune.invalid/page.htm", "CONTENT"},
  };
  for (const auto& c : cases) {
    frames_.loads.clear();
    GoToPage(c.url, c.target, services_);
    ASSERT_EQ(frames_.loads.size(), 1u) << c.url;
    EXPECT_EQ(frames_.loads[0], std::make_pair(c.loaded, c.frame)) << c.url;
  }
  // Three cases gained the base URL (docs\intro.html, about:blank and page.htm), so the callback
  // ran three times.
  EXPECT_EQ(pending_runs_, 3);  // once per prefixed page path
  EXPECT_TRUE(launcher_.launches.empty());
}

TEST_F(GoToPageTest, ExternalAndNewInstanceTargetsPassTheUrlAsOneArgument) {
  // Quotes and an option-like word inside one string; the expected launch shows it stays one
  // argument after "page", with nothing split or quoted.
  const std::string hostile = "x\" --type=renderer \"y";
  GoToPage("https://example.org/?q=a b", "_ZVEXTERNAL", services_);
  GoToPage("docs\\local.pdf", "_zvexternal", services_);
  GoToPage(hostile, "_zvNewInstance", services_);
  // External targets keep their backslashes, unlike frame loads, and take the desktop's default
  // program (empty program name).
  EXPECT_EQ(launcher_.launches,
            (std::vector<Launch>{
                {"", {"https://example.org/?q=a b"}}, {"", {"docs\\local.pdf"}}, {"/opt/pub/app", {"page", hostile}}}));
  EXPECT_TRUE(frames_.loads.empty());
}

// The throwing launcher yields one log line and no exception. A browser not yet created, and then
// a missing main window, each make GoToPage load nothing.
TEST_F(GoToPageTest, FailuresAreLoggedAndNothingLoadsBeforeTheBrowserExists) {
  launcher_.fail = true;
  GoToPage("https://example.org", "_zvexternal", services_);
  EXPECT_EQ(log_.size(), 1u);
  frames_.created = false;
  GoToPage("a.htm", "", services_);
  services_.main_window = nullptr;
  GoToPage("a.htm", "", services_);
  EXPECT_TRUE(frames_.loads.empty());
}

}  // namespace
}  // namespace kestrune
