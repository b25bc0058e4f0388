// Downloads of the main window: the save dialog's answer decides where the download goes.
#include <stdlib.h>

#include "support/scratch_folder.h"
#include "windows/download_name.h"
#include "windows/main_window_fixture.h"

namespace kestrune::testing {
namespace {

// Records each answer to the engine's download request as a string, so a case can compare the
// whole sequence. An answer is either "continue <path>", with " asking" when the engine is told to
// ask the user again, or "cancel".
struct RecordingDownload final : engine::DownloadCallback {
  std::vector<std::string> answers;
  void Continue(const std::string& path, bool ask_user) override {
    answers.push_back("continue " + path + (ask_user ? " asking" : ""));
  }
  void Cancel() override { answers.push_back("cancel"); }
};

// Every item has the same URL and only the suggested name varies. The tests check that this name
// becomes the save dialog's file name.
engine::DownloadItem Item(const std::string& suggested) {
  engine::DownloadItem item;
  item.url = "http://kestrune.invalid/files/report.csv";
  item.suggested_name = suggested;
  return item;
}

// The path chosen in the dialog goes to Continue unchanged and without asking again, and no answer
// cancels. Each case opens exactly one save dialog, owned by the form, proposing the suggested
// name and asking before it overwrites.
TEST_F(MainWindowTest, ADownloadGoesToThePathChosenInTheSaveDialogOrIsCancelled) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"chosen", "/home/u/Documents/report.csv", {"continue /home/u/Documents/report.csv"}},
      {"cancelled", std::nullopt, {"cancel"}},
  };
  Tfview& window = Create();
  engine::FakeBrowser& browser = ShowWithBrowser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.QueueFileDialogAnswer(c.answer);
    // Counted before the event because the dialogs of earlier cases stay in the list.
    const size_t dialogs_before = app_.file_dialogs().size();
    auto download = std::make_shared<RecordingDownload>();
    EXPECT_TRUE(window.BrowserClient().OnBeforeDownload(browser, Item("report.csv"), download));
    // OnBeforeDownload only queues the dialog, so the callback has no answer until the loop runs.
    EXPECT_TRUE(download->answers.empty()) << "the dialog runs from the loop, not inside the event";
    app_.ProcessPendingWork();
    EXPECT_EQ(download->answers, c.expected);
    ASSERT_EQ(app_.file_dialogs().size(), dialogs_before + 1);
    const auto& run = app_.file_dialogs().back();
    EXPECT_EQ(run.kind, ui::FileDialogKind::kSave);
    EXPECT_EQ(run.options.file_name, "report.csv");
    EXPECT_TRUE(run.options.overwrite_prompt);
    EXPECT_EQ(run.owner, &form());
  }
}

// Points HOME and XDG_CONFIG_HOME at a folder of the test's and puts them back after it.
class ScopedHome {
 public:
  // Saves only the variables that were set. XDG_CONFIG_HOME is removed so that the user-dirs file
  // is looked for under the new HOME's .config.
  explicit ScopedHome(const std::string& home) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
      if (const char* value = ::getenv(name)) saved_.emplace_back(name, value);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // HOME is unset first, so it stays unset if it had no value before. The saved values are then
  // put back, and an XDG_CONFIG_HOME that was unset before stays unset.
  ~ScopedHome() {
    ::unsetenv("HOME");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The folder is decided anew for each download. It is the home folder while no Downloads exists,
// then Downloads, then the folder that XDG_DOWNLOAD_DIR names in .config/user-dirs.dirs, with
// $HOME expanded to the scratch home.
TEST_F(MainWindowTest, TheSaveDialogOfADownloadOpensInTheUsersDownloadsFolder) {
  ScratchFolder home;
  ScopedHome scoped(home.path().string());
  Tfview& window = Create();
  engine::FakeBrowser& browser = ShowWithBrowser();
  // Cancels each dialog and returns the folder it proposed, or a marker string when no dialog ran.
  auto ask = [&] {
    app_.QueueFileDialogAnswer(std::nullopt);
    EXPECT_TRUE(
        window.BrowserClient().OnBeforeDownload(browser, Item("report.csv"), std::make_shared<RecordingDownload>()));
    app_.ProcessPendingWork();
    return app_.file_dialogs().empty() ? std::string("(no dialog)") : app_.file_dialogs().back().options.folder;
  };
  EXPECT_EQ(ask(), home.path().string()) << "no downloads folder yet: the home folder";

  std::filesystem::create_directory(home / "Downloads");
  EXPECT_EQ(ask(), home.File("Downloads"));

  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directory(home / "Heruntergeladen");
  home.Write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n");
  EXPECT_EQ(ask(), home.File("Heruntergeladen")) << "the user-dirs entry wins";
}

// A download pending when the window closes is cancelled, and a closed window refuses new ones. A
// download queued just before its window is destroyed is cancelled without any dialog, so the
// answer queued at the start is never taken.
TEST_F(MainWindowTest, ADownloadIsCancelledWithoutADialogWhenTheWindowClosesOrIsGone) {
  Tfview& window = Create();
  engine::FakeBrowser& browser = ShowWithBrowser();
  ui::FakeHostArea host({0, 0, 100, 100});
  // A second browser on the window's client, used for the requests made after the main browser has
  // closed.
  engine::Browser* stand_in = engine_.CreateBrowser(host, window.BrowserClient(), "");
  app_.QueueFileDialogAnswer("/tmp/never.txt");

  auto pending_at_close = std::make_shared<RecordingDownload>();
  EXPECT_TRUE(window.BrowserClient().OnBeforeDownload(browser, Item("b.txt"), pending_at_close));
  form().UserClose();
  app_.ProcessPendingWork();
  EXPECT_EQ(pending_at_close->answers, std::vector<std::string>{"cancel"});

  auto after_close = std::make_shared<RecordingDownload>();
  // False: the closed window no longer takes downloads.
  EXPECT_FALSE(window.BrowserClient().OnBeforeDownload(*stand_in, Item("c.txt"), after_close));

  auto pending_when_gone = std::make_shared<RecordingDownload>();
  // A fresh window is created so that its client can queue a request, and it is destroyed before
  // the loop can run the dialog.
  window_.reset();
  Tfview& second = Create();
  EXPECT_TRUE(second.BrowserClient().OnBeforeDownload(*stand_in, Item("d.txt"), pending_when_gone));
  window_.reset();
  app_.ProcessPendingWork();
  EXPECT_EQ(pending_when_gone->answers, std::vector<std::string>{"cancel"});
  EXPECT_TRUE(app_.file_dialogs().empty());
  // The stand-in's window is gone: its host area must not report the browser's end to it.
  engine_.set_hang_on_host_free(true);
}

// The suggested name is cut to its last path part after either kind of slash, its control
// characters are dropped and its outer spaces trimmed. For ".." or an empty name, the URL's last
// path part is used without query or fragment. When that is empty too, the name is "download".
TEST(DownloadNameTest, TheProposedNameIsAPlainFileName) {
  struct Case {
    const char* suggested;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"report.csv", "http://h/x", "report.csv"},
      {"../../.bashrc", "http://h/x", ".bashrc"},
      {"..\\..\\win.ini", "http://h/x", "win.ini"},
      {"/etc/passwd", "http://h/x", "passwd"},
      {"a\x01\nb.txt", "http://h/x", "ab.txt"},
      {"  spaced name.pdf  ", "http://h/x", "spaced name.pdf"},
      {"..", "http://h/files/data.bin?x=1#f", "data.bin"},
      {"", "http://h/files/", "download"},
      {"", "http://h", "download"},
      {"folder/", "", "download"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeDownloadName(c.suggested, c.url), c.expected) << c.suggested << " " << c.url;
  }
}

}  // namespace
}  // namespace kestrune::testing
