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

namespace kestrune::testing {
namespace {

using scripter::Engine;
using scripter::Variant;
namespace fs = std::filesystem;

class ZvDialogMethodsTest : public MainWindowTest {
 protected:
  void SetUp() override {
    Create();
    TheZvHost() = ZvHost{};
    TheZvHost().manager = manager_.get();
    TheZvHost().application = &app_;
    TheZvHost().main_window = window_.get();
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

TEST_F(ZvDialogMethodsTest, MessageDlgShowsTheButtonsOfTheSetAndReturnsTheButtonPressed) {
  struct Case {
    const char* buttons;
    ui::MessageButtons shown;
    std::optional<ui::MessageResult> answer;
    std::string result;
  };
  const Case cases[] = {
      {"[mbYes, mbNo]", ui::MessageButtons::kYesNo, ui::MessageResult::kNo, "7"},
      {"[mbYes, mbNo, mbCancel]", ui::MessageButtons::kYesNoCancel, ui::MessageResult::kCancel, "2"},
      {"[mbOK, mbCancel]", ui::MessageButtons::kOkCancel, ui::MessageResult::kOk, "1"},
      {"[mbOK]", ui::MessageButtons::kOk, {}, "1"},
      // Elements above 15 are ignored; 256 keeps its low 8 bits and so stands for mbYes.
      {"[16, 255, mbOK]", ui::MessageButtons::kOk, {}, "1"},
      {"[256]", ui::MessageButtons::kYesNo, ui::MessageResult::kYes, "6"},
      // The library's own sets are numbers holding the bits already.
      {"mbYesNo", ui::MessageButtons::kYesNo, ui::MessageResult::kYes, "6"},
      {"mbYesNoCancel", ui::MessageButtons::kYesNoCancel, ui::MessageResult::kNo, "7"},
      {"mbOKCancel", ui::MessageButtons::kOkCancel, ui::MessageResult::kCancel, "2"},
      {"mbYesAllNoAllCancel", ui::MessageButtons::kYesNoCancel, ui::MessageResult::kYes, "6"},
      {"0", ui::MessageButtons::kOk, {}, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buttons);
    if (c.answer) app_.QueueMessageBoxAnswer(*c.answer);
    const size_t before = app_.message_boxes().size();
    EXPECT_EQ(Run(std::string("Result := IntToStr(MessageDlg('Go on?', 'Title', mtConfirmation, ") + c.buttons + "));"),
              c.result);
    ASSERT_EQ(app_.message_boxes().size(), before + 1);
    const ui::MessageBoxRequest& shown = app_.message_boxes().back();
    EXPECT_EQ(shown.buttons, c.shown);
    EXPECT_EQ(shown.text, "Go on?");
    EXPECT_EQ(shown.caption, "Title");
    EXPECT_EQ(shown.kind, ui::MessageKind::kQuestion);
  }
  Run("MessageDlg('m', 't', mtError, [mbOK]); MessageDlg('m', 't', mtWarning, [mbOK]);");
  EXPECT_EQ(app_.message_boxes()[app_.message_boxes().size() - 2].kind, ui::MessageKind::kError);
  EXPECT_EQ(app_.message_boxes().back().kind, ui::MessageKind::kWarning);

  // Buttons that are neither a set nor a number fail the calling script.
  const size_t before = app_.message_boxes().size();
  EXPECT_ANY_THROW(Run("MessageDlg('m', 't', mtError, 'mbOK');"));
  EXPECT_EQ(app_.message_boxes().size(), before);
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
}

TEST_F(ZvDialogMethodsTest, BeforeTheMainWindowExistsTheDialogsAnswerWithoutShowing) {
  TheZvHost().main_window = nullptr;
  EXPECT_EQ(Run("Result := IntToStr(MessageDlg('m', 't', mtConfirmation, [mbYes, mbNo]));"), "2");
  EXPECT_EQ(Run("Result := OpenFileDialog('t', '', '', '', '');"), "");
  EXPECT_EQ(Run("Result := SaveFileDialog('t', '', '', '', '');"), "");
  Run("TrayChangeIcon('/nowhere/icon.png');");
  EXPECT_TRUE(app_.message_boxes().empty());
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
  const UserInterfaceWindowSteps steps = MainWindowInterfaceSteps(*window_, *manager_, SolidImage(2, 1, 0x11223344));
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
  LoadUserInterface(*manager_, watched);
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
  MainWindowInterfaceSteps(*window_, *manager_, std::nullopt).set_tray_icon();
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
