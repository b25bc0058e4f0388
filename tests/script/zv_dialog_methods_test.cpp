// The library's message, file and folder dialogs and its tray icon change, on a main window of
// the fake UI: what the dialogs are asked, what the script gets back, and what happens before
// the main window exists.
#include <filesystem>
#include <fstream>

#include "platform/scripter/engine.h"
#include "platform/scripter/errors.h"
#include "script/script_calls.h"
#include "script/start_events.h"
#include "script/zv_library.h"
#include "support/package_fixture.h"
#include "support/test_images.h"
#include "windows/main_window_fixture.h"
#include "windows/tray_icon.h"
#include "zv_host_fixture.h"

namespace kestrune::testing {
namespace {

using scripter::Engine;
using scripter::Variant;
namespace fs = std::filesystem;

class ZvDialogMethodsTest : public MainWindowTest {
 protected:
  void SetUp() override {
    Create();
    HostZvScriptsOn(manager_.get(), &window_host_, app_, window_.get());
  }
  void TearDown() override {
    if (window_) window_->AttachTrayIcon(nullptr);
    TheZvHost() = ZvHost{};
  }

  std::string Run(const std::string& body) {
    RegisterShellScriptLibraries();
    Engine engine;
    SetupScripter(engine);
    engine.main_script().SetSourceUtf8("function Run: string; begin Result := ''; " + body + " end;");
    engine.Compile();
    return engine.ExecuteSubroutine(u"Run", std::span<const Variant>()).ToUtf8();
  }
};

// Every member of the set is a button of its own, in the members' order, answering its modal
// result; the box closed without a button answers as its Cancel, No or OK would.
TEST_F(ZvDialogMethodsTest, MessageDlgShowsEveryButtonOfTheSetAndReturnsTheButtonPressed) {
  using Labels = std::vector<std::string>;
  struct Case {
    const char* buttons;
    Labels shown;
    std::vector<int> results;
    int closed;
  };
  const Case cases[] = {
      {"[mbYes, mbNo]", {"_Yes", "_No"}, {6, 7}, 7},
      {"[mbCancel, mbNo, mbYes]", {"_Yes", "_No", "_Cancel"}, {6, 7, 2}, 2},
      {"[mbOK, mbCancel]", {"_OK", "_Cancel"}, {1, 2}, 2},
      {"[mbOK]", {"_OK"}, {1}, 1},
      {"[mbAbort, mbRetry, mbIgnore]", {"_Abort", "_Retry", "_Ignore"}, {3, 4, 5}, 2},
      {"[mbYesToAll, mbNoToAll, mbAll]", {"_All", "N_o to All", "Yes to _All"}, {12, 13, 14}, 2},
      // Help shows no help and so does not close the box; Close answers mrClose.
      {"[mbHelp, mbClose]", {"_Help", "_Close"}, {0, 8}, 2},
      {"[mbClose, mbOK]", {"_OK", "_Close"}, {1, 8}, 1},
      // Elements above 15 are ignored; 256 keeps its low 8 bits and so stands for mbYes; 11 is
      // the enumeration's mbClose.
      {"[16, 255, mbOK]", {"_OK"}, {1}, 1},
      {"[256, 11]", {"_Yes", "_Close"}, {6, 8}, 2},
      // The library's own sets are numbers holding the bits already.
      {"mbYesNo", {"_Yes", "_No"}, {6, 7}, 7},
      {"mbYesAllNoAllCancel", {"_Yes", "_No", "_Cancel", "N_o to All", "Yes to _All"}, {6, 7, 2, 13, 14}, 2},
      {"mbAbortRetryIgnore", {"_Abort", "_Retry", "_Ignore"}, {3, 4, 5}, 2},
      {"mbAbortIgnore", {"_Abort", "_Ignore"}, {3, 5}, 2},
      // No member at all, or only bits without one: OK alone.
      {"0", {"_OK"}, {1}, 1},
      {"[12, 15]", {"_OK"}, {1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buttons);
    // The script gets whatever the box answers, the last button's number here.
    app_.QueueChoiceBoxAnswer(c.results.back());
    const size_t before = app_.choice_boxes().size();
    EXPECT_EQ(Run(std::string("Result := IntToStr(MessageDlg('Go on?', 'Title', mtConfirmation, ") + c.buttons + "));"),
              std::to_string(c.results.back()));
    ASSERT_EQ(app_.choice_boxes().size(), before + 1);
    const ui::ChoiceBoxRequest& shown = app_.choice_boxes().back();
    Labels labels;
    std::vector<int> results;
    for (const ui::MessageChoice& choice : shown.choices) {
      labels.push_back(choice.label);
      results.push_back(choice.result);
    }
    EXPECT_EQ(labels, c.shown);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(shown.close_result, c.closed);
    EXPECT_EQ(shown.text, "Go on?");
    EXPECT_EQ(shown.caption, "Title");
    EXPECT_EQ(shown.kind, ui::MessageKind::kQuestion);
  }
  Run("MessageDlg('m', 't', mtError, [mbOK]); MessageDlg('m', 't', mtWarning, [mbOK]);");
  EXPECT_EQ(app_.choice_boxes()[app_.choice_boxes().size() - 2].kind, ui::MessageKind::kError);
  EXPECT_EQ(app_.choice_boxes().back().kind, ui::MessageKind::kWarning);
  // The answer is unsigned, whatever the box gives.
  app_.QueueChoiceBoxAnswer(-1);
  EXPECT_EQ(Run("Result := IntToStr(MessageDlg('m', 't', mtError, [mbOK]));"), "4294967295");

  // Buttons that are neither a set nor a number fail the calling script.
  const size_t before = app_.choice_boxes().size();
  EXPECT_ANY_THROW(Run("MessageDlg('m', 't', mtError, 'mbOK');"));
  EXPECT_EQ(app_.choice_boxes().size(), before);
  EXPECT_TRUE(app_.message_boxes().empty());
}

TEST_F(ZvDialogMethodsTest, FileDialogsTakeTheirSettingsAndGiveThePathOrTheEmptyText) {
  app_.QueueFileDialogAnswer("/data/notes");
  EXPECT_EQ(Run("Result := SaveFileDialog('Save notes', 'notes', 'txt', 'Text|*.txt;*.text|All|*', '/data');"),
            "/data/notes.txt");
  ASSERT_EQ(app_.file_dialogs().size(), 1u);
  const auto& save = app_.file_dialogs()[0];
  EXPECT_EQ(save.kind, ui::FileDialogKind::kSave);
  EXPECT_EQ(save.owner, &window_->Form());
  EXPECT_EQ(save.options.title, "Save notes");
  EXPECT_EQ(save.options.file_name, "notes");
  EXPECT_EQ(save.options.folder, "/data");
  ASSERT_EQ(save.options.filters.size(), 2u);
  EXPECT_EQ(save.options.filters[0].name, "Text");
  EXPECT_EQ(save.options.filters[0].patterns, (std::vector<std::string>{"*.txt", "*.text"}));
  EXPECT_EQ(save.options.filters[1].patterns, std::vector<std::string>{"*"});

  app_.QueueFileDialogAnswer("/data/a.csv");
  EXPECT_EQ(Run("Result := OpenFileDialog('Open', '', 'txt', '', '/data');"), "/data/a.csv");
  EXPECT_EQ(app_.file_dialogs()[1].kind, ui::FileDialogKind::kOpen);
  EXPECT_TRUE(app_.file_dialogs()[1].options.filters.empty());

  // Cancelled: the empty text.
  app_.QueueFileDialogAnswer(std::nullopt);
  EXPECT_EQ(Run("Result := OpenFileDialog('Open', '', '', '', '');"), "");

  // A folder chooser, opened at the root it is given.
  app_.QueueFileDialogAnswer("/data/sub");
  EXPECT_EQ(Run("Result := SelectDirectory('Pick a folder', '/data');"), "/data/sub");
  EXPECT_EQ(app_.file_dialogs().back().kind, ui::FileDialogKind::kFolder);
  EXPECT_EQ(app_.file_dialogs().back().options.title, "Pick a folder");
  EXPECT_EQ(app_.file_dialogs().back().options.folder, "/data");
  app_.QueueFileDialogAnswer(std::nullopt);
  EXPECT_EQ(Run("Result := SelectDirectory('Pick', '');"), "");
  EXPECT_TRUE(app_.message_boxes().empty());
}

// The folder chooser can be taken anywhere: a folder outside the root is refused with a word
// to the user and the question asked again, until one inside is chosen or the user cancels.
TEST_F(ZvDialogMethodsTest, SelectDirectoryKeepsTheAnswerInsideItsRoot) {
  const fs::path root = services_.scratch.path() / "root";
  fs::create_directories(root / "sub" / "deeper");
  fs::create_directories(services_.scratch.path() / "rootless");
  fs::create_symlink(services_.scratch.path(), root / "way-out");
  const std::string select = "Result := SelectDirectory('Pick', '" + root.string() + "');";

  app_.QueueFileDialogAnswer(services_.scratch.path().string());
  app_.QueueFileDialogAnswer((services_.scratch.path() / "rootless").string());  // shares the root's first letters
  app_.QueueFileDialogAnswer((root / "sub" / ".." / "..").string());
  app_.QueueFileDialogAnswer((root / "way-out" / "rootless").string());
  app_.QueueFileDialogAnswer((root / "sub" / "deeper").string());
  EXPECT_EQ(Run(select), (root / "sub" / "deeper").string());
  ASSERT_EQ(app_.file_dialogs().size(), 5u);
  for (const auto& dialog : app_.file_dialogs()) {
    EXPECT_EQ(dialog.kind, ui::FileDialogKind::kFolder);
    EXPECT_EQ(dialog.options.folder, root.string()) << "asked again at the root";
  }
  ASSERT_EQ(app_.message_boxes().size(), 4u);
  EXPECT_NE(app_.message_boxes()[0].text.find(root.string()), std::string::npos) << app_.message_boxes()[0].text;
  EXPECT_EQ(app_.message_boxes()[0].owner, &window_->Form());

  // The root itself is inside; a refusal then Cancel gives the empty text.
  app_.QueueFileDialogAnswer(root.string());
  EXPECT_EQ(Run(select), root.string());
  app_.QueueFileDialogAnswer("/");
  app_.QueueFileDialogAnswer(std::nullopt);
  EXPECT_EQ(Run(select), "");
  EXPECT_EQ(app_.message_boxes().size(), 5u);

  // A root that is no folder keeps nothing in.
  app_.QueueFileDialogAnswer("/");
  EXPECT_EQ(Run("Result := SelectDirectory('Pick', '" + (root / "missing").string() + "');"), "/");
  EXPECT_EQ(app_.message_boxes().size(), 5u);
}

TEST_F(ZvDialogMethodsTest, BeforeTheMainWindowExistsTheDialogsAnswerWithoutShowing) {
  TheZvHost().main_window = nullptr;
  EXPECT_EQ(Run("Result := IntToStr(MessageDlg('m', 't', mtConfirmation, [mbYes, mbNo]));"), "2");
  EXPECT_EQ(Run("Result := OpenFileDialog('t', '', '', '', '');"), "");
  EXPECT_EQ(Run("Result := SaveFileDialog('t', '', '', '', '');"), "");
  Run("TrayChangeIcon('/nowhere/icon.png');");
  EXPECT_TRUE(app_.message_boxes().empty());
  EXPECT_TRUE(app_.choice_boxes().empty());
  EXPECT_TRUE(app_.file_dialogs().empty());
}

struct RecordingTrayItem final : os::StatusNotifierItem {
  std::vector<os::TrayImage>* icons;
  explicit RecordingTrayItem(std::vector<os::TrayImage>* seen) : icons(seen) {}
  std::string BusName() const override { return "org.kde.StatusNotifierItem-1-1"; }
  void SetTitle(const std::string&) override {}
  void SetTooltip(const std::string&) override {}
  void SetIcon(const os::TrayImage& image) override { icons->push_back(image); }
  void SetVisible(bool) override {}
};

struct RecordingBalloons final : os::BalloonNotifier {
  std::vector<std::string>* seen;
  explicit RecordingBalloons(std::vector<std::string>* log) : seen(log) {}
  bool Show(const std::string& title, const std::string& text, os::BalloonIcon icon) override {
    seen->push_back("show " + title + "|" + text + "|" + std::to_string(static_cast<int>(icon)));
    return true;
  }
  void Hide() override { seen->push_back("hide"); }
};

// The balloons are the tray icon's (so a click on one is the icon's event): shown with their
// icon, and the last one taken back.
TEST_F(ZvDialogMethodsTest, BalloonsAreTheTrayIconsAndHidingTakesTheLastOneBack) {
  EXPECT_EQ(Run("Result := BoolToStr(ShowBalloonHint('t', 'x', 1), True) + BoolToStr(HideBalloonHint, True);"),
            "FalseFalse")
      << "no tray icon";
  std::vector<std::string> balloons;
  bool clicked = false;
  TrayBackend backend;
  backend.connect_balloons = [&](std::function<void()> on_click) {
    clicked = static_cast<bool>(on_click);
    return std::make_unique<RecordingBalloons>(&balloons);
  };
  TNewTrayIcon tray(app_, std::move(backend));
  window_->AttachTrayIcon(&tray);
  EXPECT_EQ(Run("Result := BoolToStr(HideBalloonHint, True);"), "False") << "nothing shown yet";
  EXPECT_EQ(Run("Result := BoolToStr(ShowBalloonHint('Saved', 'All is kept', 2), True);"), "True");
  Run("ShowBalloonHint('Error', 'Lost', 3); ShowBalloonHint('Plain', 'None', 0); ShowBalloonHint('Odd', 'Odd', 9);");
  EXPECT_EQ(Run("Result := BoolToStr(HideBalloonHint, True);"), "True");
  EXPECT_EQ(balloons, (std::vector<std::string>{"show Saved|All is kept|2", "show Error|Lost|3", "show Plain|None|0",
                                                "show Odd|Odd|0", "hide"}));
  EXPECT_TRUE(clicked) << "a click on a balloon reaches the tray icon";
  window_->AttachTrayIcon(nullptr);
}

TEST_F(ZvDialogMethodsTest, TrayChangeIconReadsTheDiskThenThePackage) {
  std::vector<os::TrayImage> icons;
  TrayBackend backend;
  backend.register_item = [&icons](os::TrayItemEvents) { return std::make_unique<RecordingTrayItem>(&icons); };
  TNewTrayIcon tray(app_, std::move(backend));
  ASSERT_TRUE(tray.SetIconVisible(true));
  window_->AttachTrayIcon(&tray);
  icons.clear();

  const fs::path file = services_.scratch.path() / "icon.png";
  {
    std::ofstream out(file, std::ios::binary);
    out << EncodeTestPng(SolidImage(3, 2, 0x11223344));
  }
  Run("TrayChangeIcon('" + file.string() + "');");
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].width, 3);
  EXPECT_EQ(icons[0].height, 2);
  // ARGB in network order.
  EXPECT_EQ(std::vector<uint8_t>(icons[0].argb.begin(), icons[0].argb.begin() + 4),
            (std::vector<uint8_t>{0x44, 0x11, 0x22, 0x33}));

  // A Windows icon in the package: a 2 x 1 picture of 32 bits, blue then red, rows bottom up,
  // with its transparency mask.
  std::string ico("\0\0\1\0\1\0", 6);
  ico += std::string("\2\1\0\0\1\0\x20\0", 8);
  PutLittleEndian(ico, 40 + 8 + 4, 4);
  PutLittleEndian(ico, 22, 4);
  for (uint32_t value : {40u, 2u, 2u}) PutLittleEndian(ico, value, 4);
  PutLittleEndian(ico, 1, 2);
  PutLittleEndian(ico, 32, 2);
  for (int i = 0; i < 6; ++i) PutLittleEndian(ico, 0, 4);
  ico += std::string("\xFF\0\0\xFF\0\0\xFF\xFF", 8);  // BGRA
  PutLittleEndian(ico, 0, 4);
  TestPackage package;
  package.site = {{"index.htm", "home"}, {"img\\tray.ico", ico}};
  manager_->OpenPackage(WriteTestPublication(services_, package));
  Run("TrayChangeIcon('img\\tray.ico');");
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[1].width, 2);
  EXPECT_EQ(icons[1].height, 1);
  EXPECT_EQ(icons[1].argb, (std::vector<uint8_t>{0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0}));

  // Missing or empty sources change nothing; bytes that are no picture fail the script.
  Run("TrayChangeIcon('/nowhere/icon.png');");
  const fs::path empty = services_.scratch.path() / "empty.ico";
  std::ofstream(empty).close();
  Run("TrayChangeIcon('" + empty.string() + "');");
  EXPECT_EQ(icons.size(), 2u);
  const fs::path text = services_.scratch.path() / "text.ico";
  std::ofstream(text) << "not a picture";
  EXPECT_ANY_THROW(Run("TrayChangeIcon('" + text.string() + "');"));
  EXPECT_EQ(icons.size(), 2u);
  window_->AttachTrayIcon(nullptr);
}

}  // namespace
}  // namespace kestrune::testing

namespace kestrune::testing {
namespace {

TEST_F(ZvDialogMethodsTest, BuildingTheInterfaceScriptsGivesTheTrayTheProgramIconFirstAndLocalizesActionsLast) {
  std::vector<os::TrayImage> icons;
  TrayBackend backend;
  backend.register_item = [&icons](os::TrayItemEvents) { return std::make_unique<RecordingTrayItem>(&icons); };
  TNewTrayIcon tray(app_, std::move(backend));
  ASSERT_TRUE(tray.SetIconVisible(true));
  window_->AttachTrayIcon(&tray);
  icons.clear();
  std::vector<std::string> order;
  const UserInterfaceWindowSteps steps =
      MainWindowInterfaceSteps(*window_, *TheZvHost().publication, SolidImage(2, 1, 0x11223344));
  UserInterfaceWindowSteps watched;
  watched.set_tray_icon = [&] {
    order.push_back("tray icon after " + std::to_string(scripts_->calls().size()) + " calls");
    steps.set_tray_icon();
  };
  watched.localize_action_list = [&] {
    order.push_back("actions after " + std::to_string(scripts_->calls().size()) + " calls");
    steps.localize_action_list();
  };
  ASSERT_EQ(window_->Actions()[ActionId::kBack].caption, "%SBack%");
  const size_t before = scripts_->calls().size();
  LoadUserInterface(*TheZvHost().publication, watched);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "tray icon after " + std::to_string(before) + " calls");
  EXPECT_EQ(order[1], "actions after " + std::to_string(scripts_->calls().size()) + " calls");
  EXPECT_GE(scripts_->calls().size(), before + 2);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].width, 2);
  EXPECT_EQ(std::vector<uint8_t>(icons[0].argb.begin(), icons[0].argb.begin() + 4),
            (std::vector<uint8_t>{0x44, 0x11, 0x22, 0x33}));
  // No publication strings here: the shell's own text stands in.
  EXPECT_EQ(window_->Actions()[ActionId::kBack].caption, "Back");
  EXPECT_EQ(window_->Actions()[ActionId::kExitApp].caption.find('%'), std::string::npos);
  // Without a program icon the tray keeps its own.
  MainWindowInterfaceSteps(*window_, *TheZvHost().publication, std::nullopt).set_tray_icon();
  EXPECT_EQ(icons.size(), 1u);
  window_->AttachTrayIcon(nullptr);
}

TEST_F(ZvDialogMethodsTest, ShowMessageOfTheDialogsLibraryIsModalToTheMainWindowWhileThereIsOne) {
  auto run = [](const std::string& source) {
    RegisterShellScriptLibraries();
    Engine engine;
    SetupScripter(engine);
    engine.main_script().SetSourceUtf8(source);
    engine.Compile();
    engine.Execute();
  };
  run("uses Dialogs; begin ShowMessage('Saved ''here'''); end.");
  ASSERT_EQ(app_.message_boxes().size(), 1u);
  EXPECT_EQ(app_.message_boxes()[0].text, "Saved 'here'");
  EXPECT_EQ(app_.message_boxes()[0].caption, "");
  EXPECT_EQ(app_.message_boxes()[0].kind, ui::MessageKind::kInformation);
  EXPECT_EQ(app_.message_boxes()[0].buttons, ui::MessageButtons::kOk);
  EXPECT_EQ(app_.message_boxes()[0].owner, &window_->Form());

  TheZvHost().main_window = nullptr;
  run("uses Dialogs; begin ShowMessage('alone'); end.");
  ASSERT_EQ(app_.message_boxes().size(), 2u);
  EXPECT_EQ(app_.message_boxes()[1].owner, nullptr);
  // Only scripts that use the library know the routine.
  EXPECT_THROW(run("begin ShowMessage('x'); end."), scripter::CompileError);
}

}  // namespace
}  // namespace kestrune::testing
