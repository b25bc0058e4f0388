// The shell's navigation filter through the main window's browser events: the link schemes and
// where they may come from, the popup targets, back and forward, the closing publication and
// "OnBeforeNavigate"; and the script-URL runner with its default scripts.
#include "windows/navigation_filter.h"

#include <filesystem>

#include "base/internal_host.h"
#include "support/package_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/recording_launcher.h"
#include "windows/main_window_fixture.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

const std::string kPage = "http://" + std::string(kInternalHost) + "/index.htm";
const std::string kForeign = "https://elsewhere.example/page.htm";

class NavigationFilterTest : public MainWindowTest {
 protected:
  NavigationFilterTest() {
    TestPackage package;
    package.site = {{"index.htm", "home"}, {"docs\\guide.pdf", "pdf"}};
    const std::string path = WriteTestPublication(services_, package);
    manager_->OpenPackage(path);
    const fs::path temp = services_.scratch.path() / "pubtemp";
    fs::create_directories(temp);
    PubManagerTestAccess::PublicationTempFolder(*manager_) = temp.string() + "/";
    folder_ = fs::path(path).parent_path();
    fs::create_directories(folder_ / "docs");
    WriteTextFile(folder_ / "docs" / "a b.pdf", "pdf");
    WriteTextFile(services_.scratch.path() / "outside.txt", "secret");
    fs::create_symlink(services_.scratch.path() / "outside.txt", folder_ / "docs" / "link.txt");
    launcher_ = &launcher;
    Create();
    browser_ = &ShowWithBrowser();
  }

  // The navigation's answer (true: cancelled), after the work it queued has run.
  bool Browse(const std::string& url, const std::string& source = kPage, uint32_t transition = 0,
              bool from_shell = false) {
    engine::NavigationInfo navigation;
    navigation.url = url;
    navigation.source_url = source;
    navigation.transition = transition;
    navigation.from_shell = from_shell;
    navigation.shell_frame_click = publication_frame_;
    navigation.foreign_frames = foreign_frames_;
    navigation.foreign_window = foreign_window_;
    const bool cancelled = window_->BrowserClient().OnBeforeBrowse(*browser_, navigation);
    app_.ProcessPendingWork();
    return cancelled;
  }
  // A popup's answer: true when it was cancelled.
  bool Popup(const std::string& url, const std::string& target, const std::string& source = kPage) {
    engine::PopupRequest request;
    request.target_url = url;
    request.target_frame_name = target;
    request.source_url = source;
    request.shell_frame = publication_frame_;
    request.foreign_frames = foreign_frames_;
    request.foreign_window = foreign_window_;
    const engine::PopupPlacement placement = window_->BrowserClient().OnBeforePopup(*browser_, request);
    app_.ProcessPendingWork();
    return placement.host == nullptr;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const auto& box : app_.message_boxes()) texts.push_back(box.text);
    return texts;
  }

  RecordingLauncher launcher;
  fs::path folder_;
  engine::FakeBrowser* browser_ = nullptr;
  // What the engine says of the requests made by Browse and Popup: a frame of the publication's
  // clicked or called (as a page of the publication does), and whether the page shows a frame
  // of another origin.
  bool publication_frame_ = true;
  bool foreign_frames_ = false;
  // The window was opened by a frame of another origin.
  bool foreign_window_ = false;
};

TEST_F(NavigationFilterTest, LinkSchemesAreActedOnAndCancelled) {
  const std::string guide_prefix = manager_->PublicationTempFolder();
  const struct {
    std::string url;
    std::string launched;  // "" : nothing reaches the launcher
    std::string script_call;
    std::string_view message;
  } cases[] = {
      {"dodudizu://Proc1/", "", "main:Proc1()", {}},
      {"dodudizu://tools.Proc2|a|b", "", "tools:Proc2(a,b)", {}},
      {"dodudizu://Proc3|x/y", "", "main:Proc3(x)", {}},
      {"zvexternal://https://example.com/a?b=1", "open https://example.com/a?b=1", "", {}},
      // WebKit gives "zvexternal://https://host/" back with the colon dropped.
      {"zvexternal://https//example.com/", "open https://example.com/", "", {}},
      {"zvexternal://mailto:someone@example.com", "open mailto:someone@example.com", "", {}},
      {"zvexternal://file:///etc/passwd", "", "", kMsgCannotExecuteFile},
      {"zvexternal://javascript:alert(1)", "", "", kMsgCannotExecuteFile},
      {"zvexternal://evil.sh", "", "", kMsgCannotExecuteFile},
      {"zvopenext://docs/a%20b.pdf", "open " + (folder_ / "docs" / "a b.pdf").string(), "", {}},
      {"zvopenext://docs%5Ca%20b.pdf", "open " + (folder_ / "docs" / "a b.pdf").string(), "", {}},
      {"zvopenext://../outside.txt", "", "", kMsgCannotExecuteFile},
      {"zvopenext://docs/../../outside.txt", "", "", kMsgCannotExecuteFile},
      {"zvopenext://" + (services_.scratch.path() / "outside.txt").string(), "", "", kMsgCannotExecuteFile},
      {"zvopenext://docs/link.txt", "", "", kMsgCannotExecuteFile},
      {"zvopenext://docs/missing.pdf", "", "", kMsgCannotExecuteFile},
      {"zvopenext://docs/a%00b.pdf", "", "", kMsgCannotExecuteFile},
      {"zvopenit://docs/nothing.pdf", "", "", kMsgCannotOpenResource},
  };
  for (const auto& c : cases) {
    const size_t calls_before = scripts_->calls().size();
    const size_t launches_before = launcher.calls().size();
    const size_t messages_before = app_.message_boxes().size();
    EXPECT_TRUE(Browse(c.url)) << c.url;
    const auto launches = launcher.calls();
    if (c.launched.empty()) {
      EXPECT_EQ(launches.size(), launches_before) << c.url;
    } else {
      ASSERT_EQ(launches.size(), launches_before + 1) << c.url;
      EXPECT_EQ(launches.back(), c.launched) << c.url;
    }
    const auto& calls = scripts_->calls();
    if (c.script_call.empty()) {
      EXPECT_EQ(calls.size(), calls_before) << c.url;
    } else {
      ASSERT_EQ(calls.size(), calls_before + 1) << c.url;
      EXPECT_EQ(calls.back(), c.script_call) << c.url;
    }
    if (c.message.empty()) {
      EXPECT_EQ(app_.message_boxes().size(), messages_before) << c.url;
    } else {
      ASSERT_EQ(app_.message_boxes().size(), messages_before + 1) << c.url;
      EXPECT_EQ(app_.message_boxes().back().text, c.message) << c.url;
      EXPECT_EQ(app_.message_boxes().back().kind, ui::MessageKind::kError);
    }
  }
}

TEST_F(NavigationFilterTest, PackageFileOpensFromItsTemporaryCopy) {
  EXPECT_TRUE(Browse("zvopenit://docs/guide.pdf"));
  const auto launches = launcher.calls();
  ASSERT_EQ(launches.size(), 1u);
  const std::string path = launches[0].substr(5);
  EXPECT_TRUE(path.starts_with(manager_->PublicationTempFolder())) << path;
  EXPECT_EQ(fs::path(path).extension(), ".pdf");
  EXPECT_EQ(ReadTextFile(path), "pdf");

  launcher.set_fail(true);
  EXPECT_TRUE(Browse("zvopenit://docs/guide.pdf"));
  EXPECT_EQ(Messages(), std::vector<std::string>{std::string(kMsgCannotOpenResource)});
}

TEST_F(NavigationFilterTest, LinksFromOtherOriginsDoNothing) {
  for (const std::string& source :
       {kForeign, std::string(""), "http://" + std::string(kInternalHost) + ".evil.example/x",
        "http://evil.example/?" + kPage}) {
    for (const std::string url : {"dodudizu://Proc1", "zvexternal://https://example.com/", "zvopenext://docs/a%20b.pdf",
                                  "zvopenit://docs/guide.pdf"}) {
      EXPECT_TRUE(Browse(url, source)) << url << " from " << source;
    }
  }
  EXPECT_TRUE(scripts_->calls().empty() || scripts_->calls().back().find("Proc1") == std::string::npos);
  EXPECT_TRUE(launcher.calls().empty());
  EXPECT_TRUE(app_.message_boxes().empty());

  // The publication's private scheme and the shell's own loads count as the publication.
  EXPECT_TRUE(Browse("dodudizu://FromScheme", "tzv://" + std::string(kInternalHost) + "/index.htm"));
  EXPECT_TRUE(Browse("dodudizu://FromShell", kForeign, engine::kTransitionTyped, true));
  const auto& calls = scripts_->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "main:FromScheme()");
  EXPECT_EQ(calls.back(), "main:FromShell()");
}

TEST_F(NavigationFilterTest, BesideAFrameOfAnotherOriginOnlyThePublicationsFramesCount) {
  const std::string guide = "http://" + std::string(kInternalHost) + "/docs/guide.pdf";
  const std::string page = "http://" + std::string(kInternalHost) + "/p.htm";
  struct Request {
    std::string url;
    std::string target;  // empty: a navigation to url; else a popup with that window name
  };
  const Request requests[] = {
      {"dodudizu://Proc1", ""},
      {"zvexternal://https://example.com/", ""},
      {"zvopenext://docs/a%20b.pdf", ""},
      {"zvopenit://docs/guide.pdf", ""},
      {"https://example.com/x", "_zvexternal"},
      {guide, "_zvopenit"},
      {"http://" + std::string(kInternalHost) + "/docs/a%20b.pdf", "_zvopenext"},
      {page, "_zvnewinstance"},
  };
  auto send = [&](const Request& request) {
    return request.target.empty() ? Browse(request.url) : Popup(request.url, request.target);
  };
  const std::vector<std::string> start_calls = scripts_->calls();
  foreign_frames_ = true;
  publication_frame_ = false;
  for (const Request& request : requests) EXPECT_TRUE(send(request)) << request.url << " " << request.target;
  EXPECT_EQ(scripts_->calls(), start_calls);
  EXPECT_TRUE(launcher.calls().empty()) << ::testing::PrintToString(launcher.calls());
  EXPECT_TRUE(app_.message_boxes().empty());
  EXPECT_EQ(window_->PopupChildCount(), 0);

  // The same asked for by a frame of the publication's, on the same page, is acted on.
  publication_frame_ = true;
  for (const Request& request : requests) EXPECT_TRUE(send(request)) << request.url << " " << request.target;
  ASSERT_EQ(scripts_->calls().size(), start_calls.size() + 1);
  EXPECT_EQ(scripts_->calls().back(), "main:Proc1()");
  EXPECT_EQ(launcher.calls().size(), 7u) << ::testing::PrintToString(launcher.calls());
  EXPECT_EQ(launcher.argument_lists(), (std::vector<std::vector<std::string>>{{"page", page}}));
}

// A window a frame of another origin opened is of that origin, whatever page it shows and
// whoever clicks in it: only the shell's own load acts there.
TEST_F(NavigationFilterTest, AWindowOpenedByAnotherOriginActsOnNoLinkAndNoWindowName) {
  const std::string page = "http://" + std::string(kInternalHost) + "/p.htm";
  const fs::path log_file = services_.scratch.path() / "debug.log";
  PubManagerTestAccess::DebugLogFile(*manager_) = log_file.string();
  foreign_window_ = true;
  const std::vector<std::string> start_calls = scripts_->calls();
  for (const std::string url : {"dodudizu://Proc1", "zvexternal://https://example.com/", "zvopenext://docs/a%20b.pdf",
                                "zvopenit://docs/guide.pdf"})
    EXPECT_TRUE(Browse(url)) << url;
  for (const char* target : {"_zvexternal", "_zvopenit", "_zvopenext", "_zvnewinstance"})
    EXPECT_TRUE(Popup(page, target)) << target;
  EXPECT_EQ(scripts_->calls(), start_calls);
  EXPECT_TRUE(launcher.calls().empty()) << ::testing::PrintToString(launcher.calls());
  EXPECT_TRUE(app_.message_boxes().empty());
  EXPECT_EQ(window_->PopupChildCount(), 0);
  const std::string log = ReadTextFile(log_file);
  EXPECT_NE(log.find("Link in a window opened by another origin ignored: dodudizu://Proc1"), std::string::npos) << log;
  EXPECT_NE(log.find("Popup target of a window opened by another origin ignored: _zvnewinstance"), std::string::npos)
      << log;

  EXPECT_TRUE(Browse("dodudizu://FromShell", page, engine::kTransitionTyped, true));
  EXPECT_EQ(scripts_->calls().back(), "main:FromShell()");
}

TEST_F(NavigationFilterTest, AMissingFileShowsABoxOnlyForAPublicationFramesRequest) {
  // Without a frame of another origin a page's own navigation still acts, but a file that is
  // not there is only logged unless a frame of the publication's clicked for it.
  publication_frame_ = false;
  EXPECT_TRUE(Browse("zvopenext://docs/a%20b.pdf"));
  EXPECT_TRUE(Browse("zvopenext://docs/missing.pdf"));
  EXPECT_TRUE(Popup("http://" + std::string(kInternalHost) + "/missing.pdf", "_zvopenext"));
  EXPECT_EQ(launcher.calls(), std::vector<std::string>{"open " + (folder_ / "docs" / "a b.pdf").string()});
  EXPECT_TRUE(app_.message_boxes().empty());
  publication_frame_ = true;
  EXPECT_TRUE(Browse("zvopenext://docs/missing.pdf"));
  EXPECT_EQ(Messages(), std::vector<std::string>{std::string(kMsgCannotExecuteFile)});
}

TEST_F(NavigationFilterTest, ABurstOfNewInstancesStartsOne) {
  const std::string page = "http://" + std::string(kInternalHost) + "/p.htm";
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(Popup(page + "?" + std::to_string(i), "_zvnewinstance"));
  // However slow the machine, no more than the minute's few start; on any machine the first does.
  const auto started = launcher.argument_lists();
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0], (std::vector<std::string>{"page", page + "?0"}));
  EXPECT_LE(started.size(), NewInstanceGate::kMaxPerWindow);
}

TEST_F(NavigationFilterTest, OtherNavigationsAskOnBeforeNavigate) {
  // Scheme tests are case-sensitive: a script link in capitals is an ordinary navigation.
  EXPECT_FALSE(Browse("DODUDIZU://Proc1"));
  EXPECT_EQ(scripts_->calls().back(), "user:OnBeforeNavigate(DODUDIZU://Proc1,)");
  EXPECT_FALSE(Browse("https://example.com/"));
  EXPECT_TRUE(window_->Form().Status().ActivityRunning()) << "the loading bar shows for the main browser";

  scripts_->SetResult("user:OnBeforeNavigate", "True");
  EXPECT_TRUE(Browse("https://example.com/blocked"));
  scripts_->SetResult("user:OnBeforeNavigate", "False");
  EXPECT_FALSE(Browse("https://example.com/allowed"));
  scripts_->FailOn("user:OnBeforeNavigate", "script broke");
  EXPECT_FALSE(Browse("https://example.com/after-error"));
}

TEST_F(NavigationFilterTest, BackAndForwardAndTheClosingPublication) {
  const uint32_t back = engine::kTransitionLink | engine::kTransitionForwardBackFlag;
  for (const char* value : {"0", "true", "1 ", ""}) {
    manager_->Variables().SetPubVariable("cefdisablebackspace", value, false);
    EXPECT_FALSE(Browse("https://example.com/", kPage, back)) << "'" << value << "'";
  }
  manager_->Variables().SetPubVariable("cefdisablebackspace", "1", false);
  EXPECT_TRUE(Browse("https://example.com/", kPage, back));
  EXPECT_FALSE(Browse("https://example.com/", kPage, engine::kTransitionLink));

  // While the publication closes nothing is filtered and nothing is asked.
  PubManagerTestAccess::Closing(*manager_) = true;
  const size_t calls = scripts_->calls().size();
  EXPECT_FALSE(Browse("dodudizu://Proc1"));
  EXPECT_FALSE(Browse("zvexternal://https://example.com/"));
  EXPECT_FALSE(Browse("https://example.com/"));
  EXPECT_TRUE(Browse("https://example.com/", kPage, back)) << "back stays blocked";
  EXPECT_EQ(scripts_->calls().size(), calls);
  EXPECT_TRUE(launcher.calls().empty());
  PubManagerTestAccess::Closing(*manager_) = false;
}

TEST_F(NavigationFilterTest, PopupTargets) {
  const std::string exe = manager_->PublicationFile();
  EXPECT_TRUE(Popup("https://example.com/x", "_ZVExternal"));
  EXPECT_TRUE(Popup("ftp://example.com/x", "_zvexternal"));
  EXPECT_TRUE(Popup("http://" + std::string(kInternalHost) + "/docs/a%20b.pdf", "_zvopenext"));
  EXPECT_TRUE(Popup("http://" + std::string(kInternalHost) + "/../outside.txt", "_zvopenext"));
  EXPECT_TRUE(Popup("http://" + std::string(kInternalHost) + "/docs/guide.pdf", "_zvopenit"));
  // A quote in the URL stays inside its one argument.
  const std::string tricky = "http://" + std::string(kInternalHost) + "/p.htm\" --evil \"x";
  EXPECT_TRUE(Popup(tricky, "_zvnewinstance"));
  EXPECT_TRUE(Popup("https://example.com/x", "_zvexternal", kForeign)) << "cancelled, not acted on";

  const auto launches = launcher.calls();
  ASSERT_EQ(launches.size(), 4u) << ::testing::PrintToString(launches);
  EXPECT_EQ(launches[0], "open https://example.com/x");
  EXPECT_EQ(launches[1], "open " + (folder_ / "docs" / "a b.pdf").string());
  EXPECT_TRUE(launches[2].starts_with("open " + manager_->PublicationTempFolder())) << launches[2];
  EXPECT_TRUE(launches[2].ends_with("/guide.pdf")) << launches[2];
  EXPECT_EQ(launcher.argument_lists(), (std::vector<std::vector<std::string>>{{"page", tricky}}));
  EXPECT_EQ(launches[3], "start " + exe + " page|" + tricky);
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{std::string(kMsgCannotExecuteFile), std::string(kMsgCannotExecuteFile)}));
  EXPECT_EQ(window_->PopupChildCount(), 0);

  // Any other name is an ordinary popup.
  EXPECT_FALSE(Popup("http://" + std::string(kInternalHost) + "/p.htm", "details"));
  EXPECT_EQ(window_->PopupChildCount(), 1);
}

TEST_F(NavigationFilterTest, ScriptUrlRunnerChoosesTheEngine) {
  const struct {
    std::string viewer, panel;
    bool from_link;
    std::string url;
    std::vector<std::string> parameters;
    std::string call;
  } cases[] = {
      {"", "", true, "dodudizu://Proc1/", {""}, "main:Proc1()"},
      {"viewer.zvx", "panel.zvx", true, "dodudizu://Proc1", {""}, "viewer.zvx:Proc1()"},
      {"viewer.zvx", "panel.zvx", false, "dodudizu://Proc1", {""}, "panel.zvx:Proc1()"},
      {"viewer.zvx", "", false, "dodudizu://Proc1", {"p"}, "main:Proc1(p)"},
      {"", "panel.zvx", true, "dodudizu://Proc1", {""}, "panel.zvx:Proc1()"},
      {"viewer.zvx", "", true, "dodudizu://tools.Proc2|a|b", {""}, "tools:Proc2(a,b)"},
      {"viewer.zvx", "", true, "dodudizu://Calc|1|2", {""}, "viewer.zvx:Calc(1,2)"},
      {"", "", true, "DoDuDiZu://Proc%7C%C3%A4%7Cb%20c", {""}, "main:Proc(\xC3\xA4,b c)"},
      {"", "", true, "dodudizu://Proc3|x/y", {""}, "main:Proc3(x)"},
      {"", "", true, "dodudizu://", {""}, ""},
  };
  for (const auto& c : cases) {
    window_->SetDefViewerScriptName(c.viewer);
    window_->SetDefPanelScriptName(c.panel);
    const size_t before = scripts_->calls().size();
    window_->ExecuteScriptForm(c.from_link ? browser_ : nullptr, c.url, c.parameters);
    const auto& calls = scripts_->calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before) << c.url;
    } else {
      ASSERT_EQ(calls.size(), before + 1) << c.url;
      EXPECT_EQ(calls.back(), c.call) << c.url;
    }
  }
  // The page bridge and the IPC server come through the window's command-line entry.
  window_->SetDefViewerScriptName("viewer.zvx");
  window_->SetDefPanelScriptName("");
  EXPECT_TRUE(window_->ExecuteScriptUrl("dodudizu://FromIpc|1"));
  EXPECT_EQ(scripts_->calls().back(), "main:FromIpc(1)");
  // A link in a popup uses the viewer's script like one in the main window.
  EXPECT_FALSE(Popup("http://" + std::string(kInternalHost) + "/p.htm", ""));
  EXPECT_TRUE(Browse("dodudizu://InPopup"));
  EXPECT_EQ(scripts_->calls().back(), "viewer.zvx:InPopup()");
}

TEST(NavigationFilterRules, FileInsideFolderAndExternalAddresses) {
  ScratchFolder scratch;
  const fs::path root = scratch.path() / "app";
  fs::create_directories(root / "sub");
  WriteTextFile(root / "sub" / "f.txt", "x");
  EXPECT_EQ(NavigationFilter::FileInsideFolder(root.string(), "sub/f.txt"), (root / "sub" / "f.txt").string());
  EXPECT_EQ(NavigationFilter::FileInsideFolder(root.string() + "/", "sub\\f.txt"), (root / "sub" / "f.txt").string());
  EXPECT_EQ(NavigationFilter::FileInsideFolder(root.string(), (root / "sub" / "f.txt").string()),
            (root / "sub" / "f.txt").string());
  for (const std::string bad : {"", ".", "..", "sub/../../outside", "/etc/passwd", "sub/missing.txt"}) {
    EXPECT_FALSE(NavigationFilter::FileInsideFolder(root.string(), bad).has_value()) << bad;
  }
  EXPECT_FALSE(NavigationFilter::FileInsideFolder("", "sub/f.txt").has_value());

  for (const char* good : {"http://a.example/", "HTTPS://a.example/x", "mailto:x@y.z"})
    EXPECT_TRUE(NavigationFilter::IsExternalAddress(good)) << good;
  for (const char* bad : {"http://", "file:///etc/passwd", "javascript:x", "/bin/sh", "-x", "https://a\nb", ""})
    EXPECT_FALSE(NavigationFilter::IsExternalAddress(bad)) << bad;
}

}  // namespace
}  // namespace kestrune::testing
