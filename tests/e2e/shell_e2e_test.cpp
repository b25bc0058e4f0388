// The packed shell as a real process in a real window (Xvfb in CI): started with the command line
// "apiid 0 page <home> main", it shows a test site from its package on the internal host. The
// site's pages check what they see in JavaScript and report it to a PHP page of the site, which
// writes it into a folder of this test; the test answers the save dialog of a download with
// xdotool, writes a screenshot to build/e2e-artifacts/ and ends the shell with a signal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/packed_shell_test.h"
#include "support/xsmp_manager_process.h"

namespace kestrune {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
class ShellE2eTest : public PackedShellTest {};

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
  const std::string dialog = WaitForWindow("Save( As)?", kShellEventWait);
  ASSERT_FALSE(dialog.empty()) << "no save dialog; log:\n" << testing::ReadTextFile(log_);
  const fs::path saved = scratch_ / "saved" / "notes-from-the-dialog.txt";
  AnswerSaveDialog(dialog, saved);
  EXPECT_TRUE(WaitForFile(saved, "Notes saved from the shell test.\n", kShellEventWait)) << saved;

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
  ASSERT_FALSE(WaitForWindow("Save( As)?", kShellEventWait).empty()) << "no save dialog; log:\n"
                                                                     << testing::ReadTextFile(log_);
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
    const std::string window = WaitForShellWindow(kShellEventWait);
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
  testing::WaitUntil([&] { return fs::exists(results / "script-ran"); }, kShellEventWait, 20ms);
  EXPECT_TRUE(fs::is_directory(results / "script-ran")) << "the page's script text did not run";

  const std::string window = WaitForShellWindow(kShellEventWait);
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(WaitForGeometry(window, "X=60 Y=70 WIDTH=500 HEIGHT=400", kShellEventWait),
            "X=60 Y=70 WIDTH=500 HEIGHT=400");

  const fs::path pdf = results / "page.pdf";
  std::string info;
  testing::WaitUntil(
      [&] {
        if (!fs::exists(pdf) || fs::file_size(pdf) == 0) return false;
        info = RunCommand("pdfinfo " + Quote(pdf.string()) + " 2>&1", &status);
        return status == 0;
      },
      kShellEventWait, 100ms);
  ASSERT_EQ(status, 0) << "no readable PDF: " << info;
  // "pdflands" is set in the publication's settings: the page is wider than high.
  const size_t size_at = info.find("Page size:");
  ASSERT_NE(size_at, std::string::npos) << info;
  double width = 0, height = 0;
  std::sscanf(info.c_str() + size_at, "Page size: %lf x %lf", &width, &height);
  EXPECT_GT(width, height) << info;

  // The script text that does not compile: its error box, beside the main window.
  std::string box;
  testing::WaitUntil(
      [&] {
        for (const std::string& id : ShellWindows())
          if (id != window) box = id;
        return !box.empty();
      },
      kShellEventWait, 100ms);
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
    const std::string box = WaitForShellWindow(kShellEventWait);
    ASSERT_FALSE(box.empty()) << "no error box; log:\n" << testing::ReadTextFile(log_);
    RunCommand(OnDisplay() + "xdotool windowfocus --sync " + box + " key Return 2>&1");
    const int status = WaitForExit(kShellEventWait);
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
  // The shell's files stay in the data folder for the next start of this package, with what PHP
  // wrote there.
  EXPECT_TRUE(fs::exists(data / "index.php"));
  EXPECT_TRUE(fs::exists(data / "config"));
  EXPECT_TRUE(fs::exists(data / record));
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
  // What the older package alone shipped is gone; the newer one's site stays for its next start.
  EXPECT_FALSE(fs::exists(data / "only_in_v1.php"));
  EXPECT_EQ(testing::ReadTextFile(data / "lib/version.php"), "<?php return 'v2';\n");
  EXPECT_TRUE(fs::exists(data / record));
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
  const bool heard = testing::WaitUntil(
      [&] { return testing::ReadTextFile(log_).find("a second signal ends them at once") != std::string::npos; },
      kShellEventWait, 10ms);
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

// A signal ends the program in its usual close time even when the close has a box to show (its
// state file cannot be saved): nobody may be there to answer it. What the box would say goes to
// the error stream, and what stands where the state file goes is left as it is.
TEST_F(ShellE2eTest, ASignalEndsTheProgramWhateverBoxItsCloseWouldShow) {
  REQUIRE_DISPLAY();
  const fs::path site = StageSite(kAppSite, "app-unsaved");
  fs::create_directory(site / "cache");
  testing::WriteTextFile(site / "results_folder.php", "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
  const fs::path program = scratch_ / "pub" / "app";
  int status = -1;
  const std::string output = RunCommand(Quote(kPack.string()) + " --site " + Quote(site.string()) + " --runtime " +
                                            Quote((kSource / "examples/demo-runtime").string()) + " --output " +
                                            Quote(program.string()) + " 2>&1",
                                        &status);
  ASSERT_EQ(status, 0) << output;
  StartShell(program, "http://kestrune.invalid/index.php?run=1");
  ASSERT_FALSE(WaitForReport("run1").empty());
  // Where the state file goes stands a folder: the save at the close fails.
  const fs::path state = scratch_ / "data/Kestrune/UserApplication/KESTRUNE-APP-E2E/state.zvd";
  fs::remove_all(state);
  fs::create_directories(state / "in-the-way");

  status = EndShell(SIGTERM);
  ASSERT_NE(status, -1) << "the shell did not end after the signal; log:\n" << testing::ReadTextFile(log_);
  EXPECT_TRUE(WIFEXITED(status)) << "exit status " << status;
  const std::string log = testing::ReadTextFile(log_);
  EXPECT_NE(log.find("a box not shown as the program ends"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_directory(state / "in-the-way"));
  EXPECT_TRUE(Leftovers().empty());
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
    return testing::WaitUntil([&] { return geometry(window).find("700x500") != std::string::npos; }, kShellEventWait,
                              100ms);
  };

  StartShell(packed, still);
  std::string window = WaitForWindow("ui ready", kShellEventWait);
  ASSERT_FALSE(window.empty()) << "the interface script did not run; log:\n" << testing::ReadTextFile(log_);
  // The menu bar is on top (about 25 pixels), the tool bar under it; its first button is "Size". A
  // click that came before the tool bar could take it is made again.
  for (int attempt = 0; attempt < 10 && WaitForWindow("sized by Size", 2s).empty(); ++attempt) click(window, 40, 45);
  ASSERT_FALSE(WaitForWindow("sized by Size", kShellEventWait).empty()) << "no click reached the routine";
  EXPECT_TRUE(sized_700x500(window)) << geometry(window);
  SaveScreenshot("ui-script-window.png", window);
  click(window, 135, 45);
  ASSERT_FALSE(WaitForWindow("saved maximized 2", kShellEventWait).empty()) << testing::ReadTextFile(log_);
  ExpectCleanEnd(SIGTERM);

  // The second run: restored at its normal size, not the size the maximized window had.
  StartShell(packed, still);
  window = WaitForWindow("ui ready", kShellEventWait);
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
  ASSERT_FALSE(WaitForWindow("Shell test popup a", kShellEventWait).empty()) << "log:\n" << testing::ReadTextFile(log_);
  ASSERT_FALSE(WaitForWindow("Shell test popup b", kShellEventWait).empty()) << "log:\n" << testing::ReadTextFile(log_);
  EXPECT_GE(ShellWindows().size(), 3u);
  const auto calls_reach = [&](size_t count) {
    return testing::WaitUntil([&] { return manager.calls().size() >= count; }, kShellEventWait, 10ms);
  };
  ASSERT_TRUE(calls_reach(1));
  EXPECT_EQ(manager.calls()[0], "register kestrune");

  manager.Send("QueryEndSession", g_variant_new("(u)", 0u));
  ASSERT_TRUE(calls_reach(2));
  EXPECT_EQ(manager.calls()[1], "response true");
  EXPECT_TRUE(ShellRunning()) << "the query alone closes nothing";
  manager.Send("EndSession", g_variant_new("(u)", 0u));
  const int status = WaitForExit(kShellEventWait);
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

// A desktop that speaks only the X session management protocol: the shutdown's query is answered
// with the shell still open, Die ends it, leaving nothing behind.
TEST_F(ShellE2eTest, AnXSessionManagersDieEndsTheShellAndLeavesNothing) {
  REQUIRE_DISPLAY();
  testing::XsmpManagerProcess manager;
  ASSERT_TRUE(manager.started());
  session_manager_ = manager.address();
  const fs::path packed = PackShell(MakeTestSite());
  ASSERT_FALSE(HasFailure());
  StartShell(packed, "http://kestrune.invalid/popups.htm");
  ASSERT_FALSE(WaitForWindow("Shell test popup a", kShellEventWait).empty()) << "log:\n" << testing::ReadTextFile(log_);
  const auto nothing_to_serve = [] { return false; };
  // The next line the manager reports that starts with prefix (the client's properties come between).
  const auto next = [&](const std::string& prefix) {
    std::string line;
    while (!(line = manager.NextLine(nothing_to_serve)).empty() && !line.starts_with(prefix)) {
    }
    return line;
  };
  ASSERT_EQ(next("register"), "register");
  manager.Send("shutdown");
  EXPECT_EQ(next("done"), "done 1");
  EXPECT_TRUE(ShellRunning()) << "the query alone closes nothing";
  manager.Send("die");
  const int status = WaitForExit(kShellEventWait);
  ASSERT_NE(status, -1) << "the shell did not end; log:\n" << testing::ReadTextFile(log_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
  EXPECT_EQ(next("close"), "close");
  manager.Quit();
  const std::vector<std::string> left = Leftovers();
  std::string names;
  for (const std::string& child : left) names += child + "\n";
  EXPECT_TRUE(left.empty()) << "processes left behind:\n" << names;
  ExpectNothingLeftOnDisk();
}

}  // namespace
}  // namespace kestrune
