// The library's page, printing and timer methods on a main window of the fake UI and engine:
// what reaches the browser, the script events they raise (in which engine, with which
// arguments), and timers on the virtual clock.
#include <filesystem>
#include <fstream>

#include "platform/scripter/engine.h"
#include "publication/settings_reader.h"
#include "script/script_calls.h"
#include "script/zv_library.h"
#include "support/package_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/scratch_folder.h"
#include "windows/browser_options.h"
#include "windows/main_window_fixture.h"
#include "zv_host_fixture.h"

namespace kestrune::testing {
namespace {

using scripter::Engine;
using scripter::Variant;
using Calls = std::vector<std::string>;
namespace fs = std::filesystem;

class ZvWindowTest : public MainWindowTest {
 protected:
  void SetUp() override {
    Create();
    browser_ = &ShowWithBrowser();
    BrowserCreated(*browser_);
    HostZvScriptsOn(manager_.get(), &window_host_, app_, window_.get());
    events_before_ = scripts_->calls().size();
  }
  void TearDown() override { TheZvHost() = ZvHost{}; }

  std::string Run(const std::string& body) {
    RegisterShellScriptLibraries();
    Engine engine;
    SetupScripter(engine);
    engine.main_script().SetSourceUtf8("function Run: string; begin Result := ''; " + body + " end;");
    engine.Compile();
    return engine.ExecuteSubroutine(u"Run", std::span<const Variant>()).ToUtf8();
  }
  // The script calls made since the window was ready.
  Calls Events() const { return Calls(scripts_->calls().begin() + events_before_, scripts_->calls().end()); }
  // The browser calls made since the last look.
  Calls BrowserCalls() {
    Calls calls(browser_->calls().begin() + browser_seen_, browser_->calls().end());
    browser_seen_ = browser_->calls().size();
    return calls;
  }
  void SetGeneral(const std::string& key, const std::string& value) {
    PubManagerTestAccess::SetGeneralSetting(*manager_, key, value);
  }

  engine::FakeBrowser* browser_ = nullptr;
  size_t events_before_ = 0;
  size_t browser_seen_ = 0;
};

TEST_F(ZvWindowTest, PrintingRaisesOnPrintPageInTheUserEngineFirst) {
  BrowserCalls();
  // The event runs before anything reaches the browser.
  scripts_->OnCall("user:OnPrintPage", [this] { EXPECT_EQ(browser_->calls().size(), browser_seen_); });
  Run("PrintPages;");
  EXPECT_EQ(Events(), Calls{"user:OnPrintPage()"});
  EXPECT_EQ(BrowserCalls(), Calls{"print"});

  // PrintPDF: the event, then the save dialog; cancelled, nothing is written.
  Run("PrintPDF;");
  EXPECT_EQ(Events(), (Calls{"user:OnPrintPage()", "user:OnPrintPage()"}));
  EXPECT_EQ(BrowserCalls(), Calls{});
  app_.QueueFileDialogAnswer("/tmp/out.pdf");
  SetGeneral("pdflands", "True");
  Run("PrintPDF;");
  EXPECT_EQ(BrowserCalls(), Calls{"pdf /tmp/out.pdf landscape"});
  ASSERT_EQ(app_.file_dialogs().size(), 2u);
  EXPECT_EQ(app_.file_dialogs().back().kind, ui::FileDialogKind::kSave);

  // Printing blocked by the publication: the event still comes, nothing prints.
  window_->Actions()[ActionId::kPrint].enabled = false;
  Run("PrintPages;");
  EXPECT_EQ(Events().size(), 4u);
  EXPECT_EQ(BrowserCalls(), Calls{});
}

// PrintPDF is the menu's export: a name typed without extension gets ".pdf", "pdfoap" opens
// the file once written (here no launcher is given, which the log says) and a failed export
// is logged.
TEST_F(ZvWindowTest, PrintPdfIsTheMenusExport) {
  ScratchFolder scratch;
  PubManagerTestAccess::DebugLogFile(*manager_) = (scratch.path() / "debug.log").string();
  BrowserCalls();
  SetGeneral("pdfoap", "True");
  app_.QueueFileDialogAnswer("/tmp/out/report");
  Run("PrintPDF;");
  app_.QueueFileDialogAnswer("/tmp/out/broken.pdf");
  Run("PrintPDF;");
  EXPECT_EQ(BrowserCalls(), (Calls{"pdf /tmp/out/report.pdf portrait", "pdf /tmp/out/broken.pdf portrait"}));
  ASSERT_EQ(browser_->pdf_callbacks().size(), 2u);
  browser_->pdf_callbacks()[0](true);
  browser_->pdf_callbacks()[1](false);
  std::ifstream log(manager_->DebugLogFile());
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("to open /tmp/out/report.pdf"), std::string::npos) << text;
  EXPECT_NE(text.find("PDF export to /tmp/out/broken.pdf failed"), std::string::npos) << text;
}

// Command 14 opens the link under the context menu in a popup of the shell's own; command 10
// shows the source in a popup the engine can draw (no "view-source:" page).
TEST_F(ZvWindowTest, LinkInPopupAndPageSource) {
  Run("NavigateCommand(14);");
  EXPECT_EQ(engine_.last_browser(), browser_) << "no link under the menu: nothing opens";
  window_->SetFpopuplink("http://kestrune.invalid/more.htm");
  Run("NavigateCommand(14);");
  app_.ProcessPendingWork();
  EXPECT_EQ(window_->PopupChildCount(), 1);
  EXPECT_NE(engine_.last_browser(), browser_);

  // The source is the document as loaded, handed to the page as a string: never fetched again.
  BrowserCalls();
  browser_->set_page_source(std::string("<p>\"caf\xE9\"</p>\n"));
  Run("NavigateCommand(10);");
  Calls calls = BrowserCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "page source");
  EXPECT_EQ(calls[1].find("view-source:"), std::string::npos) << calls[1];
  EXPECT_EQ(calls[1].find("fetch("), std::string::npos) << calls[1];
  EXPECT_NE(calls[1].find("textContent"), std::string::npos) << "shown as text, never as markup";
  EXPECT_NE(calls[1].find("(\"<p>\\\"caf\xC3\xA9\\\"<\\/p>\\n\")"), std::string::npos) << calls[1];
  // No bytes held: the document as it stands.
  browser_->set_page_source(std::nullopt);
  Run("NavigateCommand(10);");
  calls = BrowserCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].find("(document.documentElement.outerHTML)"), std::string::npos) << calls[1];
}

// The input box hides the splash before it asks, so the question is never under it.
TEST_F(ZvWindowTest, InputBoxHidesTheSplashFirst) {
  app_.QueueTextAnswer(std::vector<std::string>{"typed"});
  services_.ui.ShowSplash(true);
  EXPECT_EQ(Run("Result := InputBox('Name?', 'Title', '');"), "typed");
  const std::vector<std::string> splash = services_.ui.splash_calls();
  ASSERT_FALSE(splash.empty());
  EXPECT_EQ(splash.back(), "hide");
}

// Command 13 gives the main browser the settings it was created with again, even while a popup
// has the focus (the popup is not touched).
TEST_F(ZvWindowTest, PreferencesAreAppliedAgainToTheMainBrowser) {
  const engine::BrowserSettings created = browser_->settings();
  ui::FakeHostArea popup_host({0, 0, 300, 200});
  engine::FakeBrowser* popup = engine_.CreatePopup({&popup_host, &window_->BrowserClient()}, {});
  window_->BrowserClient().OnGotFocus(*popup);
  engine::BrowserSettings drifted = created;
  drifted.javascript = !created.javascript.value_or(true);
  drifted.default_text_encoding = "drifted";
  browser_->set_settings(drifted);
  BrowserCalls();
  const size_t popup_calls = popup->calls().size();
  Run("NavigateCommand(13);");
  EXPECT_EQ(BrowserCalls(), Calls{"apply settings"});
  EXPECT_EQ(browser_->settings(), created);
  EXPECT_EQ(popup->calls().size(), popup_calls);
  EXPECT_EQ(browser_->settings(), EngineBrowserSettings(window_->Options(), window_->DefaultTextEncoding()));
}

// A message box asked for during the start is never hidden under the splash.
TEST_F(ZvWindowTest, MessageBoxHidesTheSplashFirst) {
  services_.ui.ShowSplash(true);
  app_.QueueMessageBoxAnswer(ui::MessageResult::kYes);
  EXPECT_EQ(Run("Result := IntToStr(MessageBox('Go on?', 'Title', MB_YESNO));"), "6");
  const std::vector<std::string> splash = services_.ui.splash_calls();
  ASSERT_FALSE(splash.empty());
  EXPECT_EQ(splash.back(), "hide");
  ASSERT_EQ(app_.message_boxes().size(), 1u);
  EXPECT_EQ(app_.message_boxes()[0].buttons, ui::MessageButtons::kYesNo);
}

TEST_F(ZvWindowTest, PdfFileTakesItsSettingsAtEveryCall) {
  BrowserCalls();
  Run("PrintPDFFile('/tmp/a.pdf');");
  SetGeneral("pdflands", "True");
  SetGeneral("pdfshf", "1");
  Run("PrintPDFFile('/tmp/b.pdf');");
  EXPECT_EQ(BrowserCalls(), (Calls{"pdf /tmp/a.pdf portrait", "pdf /tmp/b.pdf landscape header-footer"}));
  EXPECT_EQ(Events(), Calls{});
}

TEST_F(ZvWindowTest, NavigationAndPageContent) {
  BrowserCalls();
  Run("NavigateCommand(0); NavigateCommand(1); NavigateCommand(3); NavigateCommand(4); NavigateCommand(5); "
      "NavigateCommand(9); NavigateCommand(12); NavigateCommand(2); NavigateCommand(8); NavigateCommand(13); "
      "NavigateCommand(14); ReloadPage;");
  EXPECT_EQ(BrowserCalls(), (Calls{"back", "forward", "copy", "select-all", "paste", "cut", "devtools show",
                                   "apply settings", "reload", "focus"}));
  Run("NavigateCommand(6);");
  EXPECT_EQ(BrowserCalls(), Calls{"zoom 1.10"});

  Run("ExecuteHTMLScript('document.title = 1', 'x.js');");
  EXPECT_EQ(BrowserCalls(), Calls{"js document.title = 1"});

  browser_->set_script_result({true, "typed 'text'"});
  EXPECT_EQ(Run("Result := GetFormFieldValue('na\"me</script>', 'unused');"), "typed 'text'");
  const Calls evaluated = BrowserCalls();
  ASSERT_EQ(evaluated.size(), 1u);
  // The id reaches the page as a string literal, never as code.
  EXPECT_NE(evaluated[0].find("getElementById(\"na\\\"me<\\/script>\")"), std::string::npos) << evaluated[0];
  browser_->set_script_result({false, "ReferenceError"});
  EXPECT_EQ(Run("Result := GetFormFieldValue('f', 'unused');"), "");

  window_->SetCurUrl("http://page/now.htm");
  EXPECT_EQ(Run("Result := GetCurrentHTMLPagePath;"), "http://page/now.htm");
}

TEST_F(ZvWindowTest, AboutBoxIsTheEventOfTheInterfaceUnit) {
  scripts_->Define("global.zvx:ZVShowaboutdlg");
  Run("ShowAboutBox;");
  EXPECT_EQ(Events(), Calls{"global.zvx:ZVShowaboutdlg()"});
}

TEST_F(ZvWindowTest, TimersByNameOnTheVirtualClock) {
  scripts_->SetResult("user:OnTimer", "False");
  Run("StartTimer('TICUSER', 500);");
  ui::Timer* timer = window_->FindTimer("ticuser");
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->IsRunning());
  EXPECT_EQ(timer->Interval(), 500);
  app_.AdvanceTime(1000);
  EXPECT_EQ(Events(), (Calls{"user:OnTimer(Timer1)", "user:OnTimer(Timer1)"}));
  Run("StopTimer('ticuser');");
  EXPECT_FALSE(timer->IsRunning());

  // An unknown name shows the box and goes on; the window itself is no timer and shows none.
  EXPECT_EQ(Run("StartTimer('nosuch', 10); StartTimer('main', 10); Result := 'went on';"), "went on");
  ASSERT_EQ(app_.message_boxes().size(), 1u);
  EXPECT_EQ(app_.message_boxes()[0].text, "Timer nosuch not found");
}

TEST_F(ZvWindowTest, ExitPublicationClosesTheWindow) {
  Run("ExitPublication;");
  EXPECT_TRUE(window_->NeedsToBeClosed());
}

TEST_F(ZvWindowTest, HidingToATrayThatIsNotThereLeavesTheWindowOnScreen) {
  window_->Form().Show();
  Run("TrayHideMainForm;");
  EXPECT_TRUE(window_->Form().IsVisible()) << "nothing could bring a hidden window back";
  Run("TrayShowMainForm;");
  EXPECT_TRUE(window_->Form().IsVisible());
}

TEST_F(ZvWindowTest, FormResultsAreSavedAsLines) {
  window_->SetFormParams({"a=1", "b=2"});
  const std::string file = (services_.scratch.path() / "form.txt").string();
  EXPECT_EQ(Run("Result := SaveFormResultsToFile('" + file + "');"), file);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "a=1\r\nb=2\r\n");
}

TEST_F(ZvWindowTest, ExportAFileSavesTheEntryWhereTheUserChose) {
  TestPackage package;
  package.site = {{"index.htm", "home"}, {"docs\\report.txt", "the report"}};
  manager_->OpenPackage(WriteTestPublication(services_, package));
  const fs::path chosen = services_.scratch.path() / "saved.txt";
  app_.QueueFileDialogAnswer(chosen.string());
  EXPECT_EQ(Run("Result := ExportAFile('docs/report.txt', 'Save the report', 'report.txt');"), chosen.string());
  std::ifstream in(chosen);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "the report");
  ASSERT_EQ(app_.file_dialogs().size(), 1u);
  EXPECT_EQ(app_.file_dialogs()[0].options.title, "Save the report");
  EXPECT_EQ(app_.file_dialogs()[0].options.file_name, "report.txt");
  EXPECT_TRUE(app_.file_dialogs()[0].options.overwrite_prompt);

  // Cancelled, or an entry that does not exist: the empty text and no file.
  EXPECT_EQ(Run("Result := ExportAFile('docs/report.txt', 't', 'r.txt');"), "");
  const fs::path missing = services_.scratch.path() / "missing.txt";
  app_.QueueFileDialogAnswer(missing.string());
  EXPECT_EQ(Run("Result := ExportAFile('docs/none.txt', 't', 'r.txt');"), "");
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace kestrune::testing
