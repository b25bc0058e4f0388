// The main window's answers to its browser (loading display, titles, status, full screen, keys,
// focus, context menu, drags, commands) and its actions, find dialog, developer tools, print
// block and PDF export, on the fake UI and the fake engine.
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/scope_guard.h"
#include "publication/pub_manager.h"
#include "support/pub_manager_test_access.h"
#include "support/publication_test_fakes.h"
#include "support/scratch_folder.h"
#include "windows/main_window_fixture.h"

namespace kestrune::testing {
namespace {

using Calls = std::vector<std::string>;
using engine::KeyEvent;
using engine::KeyEventKind;

// Records the targets opened with the default program, so the PDF test can see which exports were
// opened. Starting a program does nothing.
class RecordingLauncher final : public UrlLauncher {
 public:
  void OpenWithDefaultProgram(const std::string& target) override { opened.push_back(target); }
  void StartProgram(const std::string&, const std::vector<std::string>&) override {}
  std::vector<std::string> opened;
};

// A popup menu whose items carry the given tags. Every item starts hidden, so a test sees which
// ones the window made visible, and the menu counts how often it was shown.
class FakePopupMenu final : public FormPopupMenu {
 public:
  explicit FakePopupMenu(std::vector<int> tags) : tags(std::move(tags)), visible(this->tags.size(), false) {}
  int ItemCount() const override { return static_cast<int>(tags.size()); }
  int ItemTag(int index) const override { return tags[static_cast<size_t>(index)]; }
  void SetItemVisible(int index, bool shown) override { visible[static_cast<size_t>(index)] = shown; }
  void PopupAtPointer() override { ++popups; }
  std::vector<int> tags;
  std::vector<bool> visible;
  int popups = 0;
};

class MainWindowEventsTest : public MainWindowTest {
 protected:
  // A window with its browser created and the browser-created message served.
  engine::FakeBrowser& Running() {
    Create();
    engine::FakeBrowser& browser = ShowWithBrowser();
    BrowserCreated(browser);
    return browser;
  }
  // Only the calls made after a recorded count, so a case ignores what creating and loading the
  // browser already did.
  Calls CallsSince(const engine::FakeBrowser& browser, size_t before) {
    return Calls(browser.calls().begin() + static_cast<long>(before), browser.calls().end());
  }
  // Writes a general publication setting directly through the test access, before the window is
  // created and reads it.
  void Set(const char* setting, const char* value) {
    PubManagerTestAccess::SetGeneralSetting(*manager_, setting, value);
  }
};

// Each case makes the five key-driven actions visible, then hides the case's one. The key filter
// ignores kAbout, so hiding it leaves all five shown. Zoom starts at 1.0 in each case, so one step
// shows as 1.10 or 0.90 and a reset as 1.00. A hidden zoom key is still taken but makes no call,
// plain Ctrl+C passes to the engine, and hidden copy or paste is swallowed.
TEST_F(MainWindowEventsTest, KeysRunTheirActionsOnlyWhileVisibleAndZoomOnce) {
  struct Case {
    const char* what;
    KeyEvent event;
    ActionId hidden;  // kAbout: nothing hidden that matters
    bool handled;
    Calls calls;
  };
  const uint32_t ctrl = engine::kModifierControl;
  const Case cases[] = {
      {"pad plus", {KeyEventKind::kKeyUp, ctrl, 107}, ActionId::kAbout, true, {"zoom 1.10"}},
      {"pad plus hidden", {KeyEventKind::kKeyUp, ctrl, 107}, ActionId::kZoomIn, true, {}},
      {"pad minus", {KeyEventKind::kKeyUp, ctrl, 109}, ActionId::kAbout, true, {"zoom 0.90"}},
      {"pad minus hidden", {KeyEventKind::kKeyUp, ctrl, 109}, ActionId::kZoomOut, true, {}},
      {"pad 0", {KeyEventKind::kKeyUp, ctrl, 96}, ActionId::kAbout, true, {"zoom 1.00"}},
      {"pad 0 hidden", {KeyEventKind::kKeyUp, ctrl, 96}, ActionId::kResetZoom, true, {}},
      {"Ctrl+C", {KeyEventKind::kRawKeyDown, ctrl, 67}, ActionId::kAbout, false, {}},
      {"Ctrl+C copy hidden", {KeyEventKind::kRawKeyDown, ctrl, 67}, ActionId::kCopy, true, {}},
      {"Ctrl+V paste hidden", {KeyEventKind::kRawKeyDown, ctrl, 86}, ActionId::kPaste, true, {}},
  };
  Tfview* window = nullptr;
  engine::FakeBrowser& browser = Running();
  // Taken only after Running(), because Running() is what creates window_.
  window = window_.get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (WindowAction* action : {window->Actions().Find("ActionZoomIn"), window->Actions().Find("ActionZoomOut"),
                                 window->Actions().Find("ActionResetZoom"), window->Actions().Find("ActionCopy"),
                                 window->Actions().Find("ActionPaste")}) {
      action->visible = true;
    }
    window->Actions()[c.hidden].visible = false;
    browser.SetZoomLevel(1.0);
    const size_t before = browser.calls().size();
    EXPECT_EQ(window->BrowserClient().OnPreKeyEvent(browser, c.event), c.handled);
    EXPECT_EQ(CallsSince(browser, before), c.calls);
  }
  // With key events switched off the window takes nothing, not even a zoom key it would otherwise
  // handle.
  window->SetListenToKeyEvents(false);
  const size_t before = browser.calls().size();
  EXPECT_FALSE(window->BrowserClient().OnPreKeyEvent(browser, {KeyEventKind::kKeyUp, ctrl, 107}));
  EXPECT_TRUE(CallsSince(browser, before).empty());
}

// F11 is handled by running a page script that requests full screen. Escape on key-up in full
// screen runs one that leaves it, and F11 while already in full screen goes to the engine. With
// the nopscreen setting, key 44, the print-screen key of the test's name, clears the clipboard.
// SetNOPS(false) stops that.
TEST_F(MainWindowEventsTest, FullScreenKeysRunThePageScriptsAndPrintScreenClearsTheClipboardWithNops) {
  Set("nopscreen", "1");
  engine::FakeBrowser& browser = Running();
  Tfview& window = *window_;
  size_t before = browser.calls().size();
  EXPECT_TRUE(window.BrowserClient().OnPreKeyEvent(browser, {KeyEventKind::kRawKeyDown, 0, 122}));
  Calls calls = CallsSince(browser, before);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("requestFullscreen();}"), std::string::npos);
  // The window is put into full screen directly, because the script only asks the page to enter
  // it.
  window.SetCurrentFullScreen(true);
  before = browser.calls().size();
  EXPECT_FALSE(window.BrowserClient().OnPreKeyEvent(browser, {KeyEventKind::kRawKeyDown, 0, 122}))
      << "F11 in full screen";
  EXPECT_TRUE(window.BrowserClient().OnPreKeyEvent(browser, {KeyEventKind::kKeyUp, 0, 27}));
  calls = CallsSince(browser, before);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("document.exitFullscreen();\r\n}"), std::string::npos);

  EXPECT_EQ(app_.clipboard_clears(), 0);
  window.BrowserClient().OnPreKeyEvent(browser, {KeyEventKind::kRawKeyDown, 0, 44});
  EXPECT_EQ(app_.clipboard_clears(), 1);
  window.SetNOPS(false);
  window.BrowserClient().OnPreKeyEvent(browser, {KeyEventKind::kRawKeyDown, 0, 44});
  EXPECT_EQ(app_.clipboard_clears(), 1);
}

// Returning false lets the engine run a command, and true stops it. With the DeveloperTools option
// on, back and developer tools run, while an unlisted command (12345) stops. The
// kvrnochromecmdover variable then stops back and reload as well.
TEST_F(MainWindowEventsTest, BrowserCommandsFollowTheActionsTheVariableAndThePrintBlock) {
  services_.runtime_options.Root()->AppendElement("DeveloperTools").SetValue("True");
  engine::FakeBrowser& browser = Running();
  Tfview& window = *window_;
  EXPECT_FALSE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandBack));
  EXPECT_FALSE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandDevTools));
  EXPECT_TRUE(window.BrowserClient().OnBrowserCommand(browser, 12345));
  manager_->Variables().SetPubVariable("kvrnochromecmdover", "1", false);
  EXPECT_TRUE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandBack));
  EXPECT_TRUE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandReload));

  // Hidden copy stops both copy and cut, but paste still runs.
  window.Actions()[ActionId::kCopy].visible = false;
  EXPECT_TRUE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandCopy));
  EXPECT_TRUE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandCut));
  EXPECT_FALSE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandPaste));

  // The find command opens the window's find dialog (WebKit has no find bar).
  EXPECT_FALSE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandFind));
  // The find command opens one dialog and makes it visible, and the command is still passed on to
  // the engine.
  ASSERT_EQ(app_.find_dialogs().size(), 1u);
  EXPECT_TRUE(app_.find_dialogs()[0]->IsVisible());

  // A hidden print action stops the engine's print quietly; "bloppx" says why.
  window.Actions()[ActionId::kPrint].visible = false;
  EXPECT_TRUE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandPrint));
  // Running the loop shows that the hidden print queued no message.
  app_.ProcessPendingWork();
  EXPECT_TRUE(app_.message_boxes().empty());
  window.Actions()[ActionId::kPrint].visible = true;
  EXPECT_FALSE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandPrint));
  window.SetBlockPrinting(true);
  // A blocked print is taken each time and queues its message, and both messages appear once the
  // loop runs.
  EXPECT_TRUE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandPrint));
  EXPECT_TRUE(window.BrowserClient().OnBrowserCommand(browser, engine::kCommandPrint));
  app_.ProcessPendingWork();
  ASSERT_EQ(app_.message_boxes().size(), 2u) << "once per attempt";
  EXPECT_EQ(app_.message_boxes()[0].text, "This feature has been disabled.");
}

// The cover reads "Please Wait..." from creation, and a load start resets the progress shown. The
// about:blank page keeps the cover and starts no pool process. The first real page hides the
// cover, clears the status text, starts the pool once and queues OnNavigateComplete. 400 ms later
// the page gets focus once, and later pages neither focus it again nor restart the pool.
TEST_F(MainWindowEventsTest, TheFirstRealPageHidesPleaseWaitAndFocusesThePageWithoutInput) {
  // PHP's processes wait for the first page, so as not to compete with it.
  testing::EventLog php;
  PubManagerTestAccess::PHPManager(*manager_) = std::make_unique<testing::FakePhpPool>(php);
  // Frees the fake pool when the test ends, even when an assertion stops it early. Since free_pool
  // is declared after php, the pool goes before the event log it writes to.
  ScopeExit free_pool([&] { PubManagerTestAccess::PHPManager(*manager_).reset(); });
  Tfview& window = Create();
  EXPECT_TRUE(form().panels().CoverVisible());
  EXPECT_EQ(form().panels().cover_caption(), "Please Wait...");
  engine::FakeBrowser& browser = ShowWithBrowser();
  BrowserCreated(browser);
  // The loader bar is shown so that the progress reset at load start can be seen.
  window.ShowLoaderBar(true);
  form().status().SetProgress(40);
  window.BrowserClient().OnLoadStart(browser, true, 0);
  EXPECT_EQ(form().status().Progress(), 0);

  window.BrowserClient().OnLoadEnd(browser, true, 200, "about:blank");
  EXPECT_TRUE(window.PleaseWaitVisible()) << "about:blank keeps the panel";
  EXPECT_TRUE(php.events().empty());
  // The about:blank load end also stops the status bar's activity display.
  EXPECT_FALSE(form().status().ActivityRunning());

  form().status().SetText("http://kestrune.invalid/x.htm");
  scripts_->Define("user:OnNavigateComplete");
  window.BrowserClient().OnLoadEnd(browser, true, 200, "http://kestrune.invalid/index.htm");
  EXPECT_FALSE(window.PleaseWaitVisible());
  EXPECT_EQ(form().status().Text(), "");
  EXPECT_EQ(php.events(), std::vector<std::string>{"pool processes started"});
  EXPECT_TRUE(scripts_->calls().empty() ||
              scripts_->calls().back() != "user:OnNavigateComplete(http://kestrune.invalid/index.htm)")
      << "queued, not run inside the engine's event";
  app_.ProcessPendingWork();
  EXPECT_EQ(scripts_->calls().back(), "user:OnNavigateComplete(http://kestrune.invalid/index.htm)");

  const size_t before = browser.calls().size();
  app_.AdvanceTime(400);
  // Only focus is asked of the browser: no script and no synthetic click.
  EXPECT_EQ(CallsSince(browser, before), Calls{"focus"}) << "no synthetic click";
  EXPECT_EQ(form().panels().host_focus_count(), 1);
  window.BrowserClient().OnLoadEnd(browser, true, 200, "http://kestrune.invalid/next.htm");
  // A second page and another second bring no second focus.
  app_.AdvanceTime(1000);
  EXPECT_EQ(form().panels().host_focus_count(), 1) << "once";
  EXPECT_EQ(php.events().size(), 1u);
}

// CurUrl follows only the main browser. A load end in a popup on the same client leaves it
// unchanged.
TEST_F(MainWindowEventsTest, TheCurrentPageIsTheLastOneTheMainBrowserLoaded) {
  engine::FakeBrowser& browser = Running();
  EXPECT_EQ(window_->CurUrl(), "");
  window_->BrowserClient().OnLoadEnd(browser, true, 200, "http://kestrune.invalid/docs/a.php?x=1");
  EXPECT_EQ(window_->CurUrl(), "http://kestrune.invalid/docs/a.php?x=1");
  ui::FakeHostArea host({0, 0, 100, 100});
  engine::Browser* popup = engine_.CreateBrowser(host, window_->BrowserClient(), "");
  window_->BrowserClient().OnLoadEnd(*popup, true, 200, "http://kestrune.invalid/popup.htm");
  EXPECT_EQ(window_->CurUrl(), "http://kestrune.invalid/docs/a.php?x=1")
      << "another browser's page is not the window's";
  // Set before the local host area is destroyed at the end of the test, as the downloads test does
  // for its second browser.
  engine_.set_hang_on_host_free(true);
}

// DisableImgDragDrop makes the load end run one script that turns off dragging for images. With
// kvrnoinitfocus set, nothing else reaches the browser and the host is never focused, even a
// second later.
TEST_F(MainWindowEventsTest, InitialFocusIsSkippedWithKvrnoinitfocusAndImagesLoseDraggingWhenAsked) {
  services_.runtime_options.Root()->AppendElement("DisableImgDragDrop").SetValue("True");
  engine::FakeBrowser& browser = Running();
  manager_->Variables().SetPubVariable("kvrnoinitfocus", "1", false);
  const size_t before = browser.calls().size();
  window_->BrowserClient().OnLoadEnd(browser, true, 200, "http://kestrune.invalid/index.htm");
  app_.AdvanceTime(1000);
  const Calls calls = CallsSince(browser, before);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("imgs[i].draggable = false;"), std::string::npos);
  EXPECT_EQ(form().panels().host_focus_count(), 0);
}

TEST_F(MainWindowEventsTest, TitlesLoseTheirUrlsForTheVariableAndTheQueuedEvent) {
  engine::FakeBrowser& browser = Running();
  scripts_->Define("main:OnWinTitleChange");
  // URLs of both schemes are taken out of the title, and the rest of the text stays.
  window_->BrowserClient().OnTitleChange(browser, "Docs http://example.com/a and ftp://x.org/f end");
  const std::string title = manager_->Variables().GetPubVariable("CurPageTitle", "none");
  EXPECT_EQ(title.find("http"), std::string::npos);
  EXPECT_EQ(title.find("ftp"), std::string::npos);
  EXPECT_NE(title.find("Docs"), std::string::npos);
  app_.ProcessPendingWork();
  // The title-change event is queued and receives the stripped title, not the raw one.
  EXPECT_EQ(scripts_->calls().back(), "main:OnWinTitleChange(" + title + ")");
  EXPECT_EQ(form().Title(), "Application") << "the caption stays the publication's title; the scripts may change it";
}

TEST_F(MainWindowEventsTest, StatusTextsPassTheLinkFilterAndAnEmptyTextRestoresTheRestingText) {
  engine::FakeBrowser& browser = Running();
  window_->SetStatusRestingText("Ready");
  // Filter 1 hides external links, so the https link shows the resting text while the internal
  // http one is shown.
  window_->SetStatusLinkFilter(1);
  window_->BrowserClient().OnStatusMessage(browser, "https://example.com/");
  EXPECT_EQ(form().status().Text(), "Ready");
  window_->BrowserClient().OnStatusMessage(browser, "http://kestrune.invalid/a.htm");
  EXPECT_EQ(form().status().Text(), "http://kestrune.invalid/a.htm");
  // An empty message is not shown as empty; it brings back the resting text.
  window_->BrowserClient().OnStatusMessage(browser, "");
  EXPECT_EQ(form().status().Text(), "Ready");
}

// Entering full screen saves the bounds, takes the monitor's rectangle, drops the border and hides
// the status bar. Leaving puts all of them back, and the script hears True, then False.
TEST_F(MainWindowEventsTest, FullScreenSavesTheBoundsOnEntryAndRestoresThemOnLeaving) {
  engine::FakeBrowser& browser = Running();
  scripts_->Define("user:OnFullScreenModeChange");
  form().SetBounds({100, 50, 800, 600});
  form().set_monitor({0, 0, 1280, 1024});
  window_->BrowserClient().OnFullscreenModeChange(browser, true);
  EXPECT_TRUE(window_->CurrentFullScreen());
  EXPECT_EQ(form().Bounds(), (ui::Rect{0, 0, 1280, 1024}));
  EXPECT_EQ(form().Border(), ui::BorderStyle::kNone);
  EXPECT_TRUE(form().IsFullScreen());
  EXPECT_FALSE(form().status().IsVisible());
  EXPECT_EQ(scripts_->calls().back(), "user:OnFullScreenModeChange(True)");
  // A load in full screen does not make the hidden status bar the one to restore.
  window_->BrowserClient().OnLoadEnd(browser, true, 200, "http://kestrune.invalid/a.htm");
  // The bounds are not saved again; if they were, leaving would restore the full-screen rectangle.
  window_->BrowserClient().OnFullscreenModeChange(browser, true);  // a second request keeps the first bounds
  window_->BrowserClient().OnFullscreenModeChange(browser, false);
  EXPECT_FALSE(window_->CurrentFullScreen());
  EXPECT_EQ(form().Bounds(), (ui::Rect{100, 50, 800, 600}));
  EXPECT_EQ(form().Border(), ui::BorderStyle::kSizeable);
  EXPECT_FALSE(form().IsFullScreen());
  EXPECT_TRUE(form().status().IsVisible());
  EXPECT_EQ(scripts_->calls().back(), "user:OnFullScreenModeChange(False)");
}

// Empty saved bounds come back as a window centered on the 1280x1024 monitor: (1280 - 764) / 2 =
// 258 and (1024 - 579) / 2 = 222.5, taken down to 222.
TEST_F(MainWindowEventsTest, FullScreenBeforeTheWindowWasPlacedLeavesAUsableWindow) {
  engine::FakeBrowser& browser = Running();
  form().SetBounds({0, 0, 0, 0});
  form().set_monitor({0, 0, 1280, 1024});
  window_->BrowserClient().OnFullscreenModeChange(browser, true);
  window_->BrowserClient().OnFullscreenModeChange(browser, false);
  EXPECT_EQ(form().Bounds(), (ui::Rect{258, 222, 764, 579}));
  // Leaving without having entered changes nothing.
  form().SetBounds({10, 10, 500, 400});
  window_->BrowserClient().OnFullscreenModeChange(browser, false);
  EXPECT_EQ(form().Bounds(), (ui::Rect{10, 10, 500, 400}));
}

// On a browser while the window has no popup menu, the event is still taken. It clears the noted
// link and makes that browser current.
TEST_F(MainWindowEventsTest, ContextMenusAreEmptiedAndTheFormsMenuShowsLinkItemsOnlyOverALink) {
  engine::FakeBrowser& browser = Running();
  ui::FakeHostArea popup_host({0, 0, 300, 200});
  engine::FakeBrowser* popup = engine_.CreatePopup({&popup_host, &window_->BrowserClient()}, {});
  window_->SetFpopuplink("old");
  EXPECT_TRUE(window_->BrowserClient().OnBeforeContextMenu(*popup, {5, 6, "http://kestrune.invalid/l.htm"}));
  EXPECT_EQ(window_->fpopuplink(), "") << "no popup menu: no menu, nothing noted";
  EXPECT_EQ(window_->CurBrowser(), popup);

  // Tags 0, 2 and 1: the item tagged 2 shows only over a link, the others always.
  FakePopupMenu menu({0, 2, 1});
  window_->SetPopupMenu(&menu);
  EXPECT_TRUE(window_->BrowserClient().OnBeforeContextMenu(browser, {5, 6, ""}));
  // The menu is shown from the loop, not inside the engine's event.
  app_.ProcessPendingWork();
  EXPECT_EQ(menu.visible, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(menu.popups, 1);
  EXPECT_TRUE(window_->BrowserClient().OnBeforeContextMenu(browser, {7, 8, "http://kestrune.invalid/l.htm"}));
  app_.ProcessPendingWork();
  EXPECT_EQ(menu.visible, (std::vector<bool>{true, true, true}));
  // The last menu's position and link are kept on the window, and the main browser becomes current
  // again.
  EXPECT_EQ(window_->PPPos().x, 7);
  EXPECT_EQ(window_->fpopuplink(), "http://kestrune.invalid/l.htm");
  EXPECT_EQ(window_->CurBrowser(), &browser);
}

// A drag is refused only while the global switch is on. The first case is refused on its
// operations alone, and the next two for carrying files or links. Operations 1 or 17 without
// either pass, and with the switch off nothing is refused.
TEST_F(MainWindowEventsTest, DragsAreRefusedOnlyWhenDisabledAndCarryingFilesLinksOrEveryOperation) {
  engine::FakeBrowser& browser = Running();
  struct Case {
    engine::DragInfo drag;
    bool refused;
  };
  const Case cases[] = {
      {{19, false, false}, true}, {{1, true, false}, true},    {{1, false, true}, true},
      {{1, false, false}, false}, {{17, false, false}, false},
  };
  for (const Case& c : cases) {
    window_->SetGlobalNoDragDrop(true);
    EXPECT_EQ(window_->BrowserClient().OnDragEnter(browser, c.drag), c.refused);
    window_->SetGlobalNoDragDrop(false);
    EXPECT_FALSE(window_->BrowserClient().OnDragEnter(browser, c.drag));
  }
}

// The publication variable switches the window's drag refusal, in any case of its name, from
// the main thread at once and from a page's thread once the loop runs; a window gone no longer
// listens.
TEST_F(MainWindowEventsTest, TheNoDragDropVariableSwitchesTheRefusal) {
  engine::FakeBrowser& browser = Running();
  const engine::DragInfo file_drag{1, true, false};
  // The name matches in any case: "ZvNoDragDrop" turns the refusal on and "zvnodragdrop" turns it
  // off.
  manager_->Variables().SetPubVariable("ZvNoDragDrop", "1", false);
  EXPECT_TRUE(window_->BrowserClient().OnDragEnter(browser, file_drag));
  manager_->Variables().SetPubVariable("zvnodragdrop", "0", false);
  EXPECT_FALSE(window_->BrowserClient().OnDragEnter(browser, file_drag));

  // Set from another thread, the change waits for the main loop before the window takes it.
  std::thread page([this] { manager_->Variables().SetPubVariable("zvnodragdrop", "1", false); });
  page.join();
  EXPECT_FALSE(window_->BrowserClient().OnDragEnter(browser, file_drag)) << "not before the main thread takes it";
  app_.ProcessPendingWork();
  EXPECT_TRUE(window_->BrowserClient().OnDragEnter(browser, file_drag));

  // Changing the variable after the window is destroyed must not reach that window.
  window_.reset();
  manager_->Variables().SetPubVariable("zvnodragdrop", "0", false);
}

// Kiosk printing: only in a build that allows it, and only while the publication's variable
// asks for it, the print action prints without a dialog, with the copies asked for.
TEST_F(MainWindowEventsTest, KioskPrintingSkipsTheDialogOnlyWhenAllowedAndAskedFor) {
  struct Case {
    bool allowed;
    const char* enabled;  // "KioskPrintEnabled"; empty: not set
    const char* copies;   // "KioskPrintCopies"; empty: not set
    const char* expected;
  };
  // Print skips the dialog only when the option is allowed and the variable is exactly "1"; "true"
  // does not count. Copies fall back to one when unset, zero, or not a whole number such as "2x".
  const Case cases[] = {
      {false, "1", "3", "print"},
      {true, "", "", "print"},
      {true, "0", "3", "print"},
      {true, "true", "3", "print"},
      {true, "1", "", "print silently x1"},
      {true, "1", "3", "print silently x3"},
      {true, "1", "0", "print silently x1"},
      {true, "1", "2x", "print silently x1"},
  };
  engine::FakeBrowser& browser = Running();
  // The same option node is reused, so each case overwrites the value of the one before.
  xml::Node& allowed = services_.runtime_options.Root()->FindOrCreateElement("EnableKioskPrint");
  for (const Case& c : cases) {
    allowed.SetValue(c.allowed ? "True" : "False");
    manager_->Variables().SetPubVariable("KioskPrintEnabled", c.enabled, false);
    manager_->Variables().SetPubVariable("KioskPrintCopies", c.copies, false);
    window_->ExecuteAction(ActionId::kPrint);
    EXPECT_EQ(browser.calls().back(), c.expected) << c.allowed << " " << c.enabled << " " << c.copies;
  }
}

// The main browser was created with the window's own client, and a popup created on that client
// reports to the same window.
TEST_F(MainWindowEventsTest, TheMainBrowsersReportsReachTheWindowThroughItsOwnClient) {
  engine::FakeBrowser& browser = Running();
  engine::BrowserClient& client = browser.Client();
  EXPECT_EQ(&client, &window_->BrowserClient()) << "the browser was created with the window's client";

  ui::FakeHostArea other_host({0, 0, 300, 200});
  engine::FakeBrowser* other = engine_.CreatePopup({&other_host, &client}, {});
  ASSERT_NE(other, nullptr);
  // Focus in a popup makes that popup the current browser.
  client.OnGotFocus(*other);
  EXPECT_EQ(window_->CurBrowser(), other);

  window_->SetGlobalNoDragDrop(true);
  EXPECT_TRUE(client.OnDragEnter(browser, {1, true, false}));
  EXPECT_FALSE(client.OnBrowserCommand(browser, engine::kCommandBack));
  EXPECT_TRUE(client.OnBrowserCommand(browser, 12345));

  client.OnFullscreenModeChange(browser, true);
  EXPECT_TRUE(window_->CurrentFullScreen());
  client.OnFullscreenModeChange(browser, false);
  EXPECT_FALSE(window_->CurrentFullScreen());

  const engine::JsDialogRequest alert{engine::JsDialogType::kAlert, "tzv://kestrune.invalid/a.htm", "hi", ""};
  // A JavaScript alert is taken and shown. While it waits, a second one from the same browser is
  // suppressed.
  EXPECT_EQ(client.OnJsDialog(browser, alert, nullptr), engine::JsDialogHandling::kHandled);
  EXPECT_EQ(client.OnJsDialog(browser, alert, nullptr), engine::JsDialogHandling::kSuppress)
      << "the first is still waiting";
}

// What the client decides without the window: certificate errors, the publication's switch for
// JavaScript dialogs, and the current browser once it has gone.
TEST_F(MainWindowEventsTest, TheMainBrowsersClientDecidesWhatNeedsNoWindow) {
  // The debug log goes to the scratch folder, so the refused certificate can be read back.
  const std::string log = (services_.scratch.path() / "debug.log").string();
  PubManagerTestAccess::DebugLogFile(*manager_) = log;
  engine::FakeBrowser& browser = Running();
  engine::BrowserClient& client = window_->BrowserClient();

  // A certificate error is refused (false) and logged with its URL and reason.
  EXPECT_FALSE(client.OnCertificateError(browser, "https://bad.example/", "expired"));
  // The file is read only if it exists, so a missing log fails the check below instead of the
  // read.
  const std::string written = std::filesystem::exists(log) ? ReadTextFile(log) : "";
  EXPECT_NE(written.find("certificate error refused: https://bad.example/ (expired)"), std::string::npos) << written;

  // zvsuppressjsdlg at "1" suppresses the alert, and "0" lets it be handled again.
  manager_->Variables().SetPubVariable("zvsuppressjsdlg", "1", false);
  const engine::JsDialogRequest alert{engine::JsDialogType::kAlert, "tzv://kestrune.invalid/a.htm", "hi", ""};
  EXPECT_EQ(client.OnJsDialog(browser, alert, nullptr), engine::JsDialogHandling::kSuppress);
  manager_->Variables().SetPubVariable("zvsuppressjsdlg", "0", false);
  EXPECT_EQ(client.OnJsDialog(browser, alert, nullptr), engine::JsDialogHandling::kHandled);

  ui::FakeHostArea other_host({0, 0, 300, 200});
  engine::FakeBrowser* other = engine_.CreatePopup({&other_host, &client}, {});
  ASSERT_NE(other, nullptr);
  client.OnBeforeContextMenu(*other, {1, 2, ""});
  EXPECT_EQ(window_->CurBrowser(), other) << "a context menu makes its browser current";
  // When the current popup closes, no browser is current, while crm still names the main browser.
  client.OnBeforeClose(*other);
  EXPECT_EQ(window_->CurBrowser(), nullptr);
  EXPECT_EQ(window_->crm(), &browser) << "another browser's end leaves the main one";
}

// Before any focus, the main browser is the current one.
TEST_F(MainWindowEventsTest, ActionsWorkOnTheCurrentBrowserAndCopyHonoursItsVisibility) {
  engine::FakeBrowser& browser = Running();
  ui::FakeHostArea popup_host({0, 0, 300, 200});
  engine::FakeBrowser* popup = engine_.CreatePopup({&popup_host, &window_->BrowserClient()}, {});
  size_t before = browser.calls().size();
  window_->ExecuteAction(ActionId::kCopy);
  window_->ExecuteAction(ActionId::kSelectAll);
  EXPECT_EQ(CallsSince(browser, before), (Calls{"copy", "select-all"})) << "the main browser before any focus";

  window_->BrowserClient().OnGotFocus(*popup);
  before = browser.calls().size();
  const size_t popup_before = popup->calls().size();
  window_->Actions()[ActionId::kCopy].visible = false;
  window_->Actions()[ActionId::kPaste].visible = false;
  // Action names match in any case. Hidden copy does nothing but still counts as run, paste runs
  // though hidden, zoom always goes to the main browser, and an unknown name gives false.
  EXPECT_TRUE(window_->ExecuteAction("actioncopy"));
  EXPECT_TRUE(window_->ExecuteAction("ActionPaste"));
  EXPECT_TRUE(window_->ExecuteAction("ActionCut"));
  EXPECT_TRUE(window_->ExecuteAction("ActionZoomIn"));
  EXPECT_FALSE(window_->ExecuteAction("ActionNothing"));
  EXPECT_EQ(CallsSince(*popup, popup_before), (Calls{"paste", "cut"})) << "hidden copy does nothing";
  EXPECT_EQ(CallsSince(browser, before), Calls{"zoom 1.10"}) << "zoom acts on the main browser";

  // Reload is skipped while the current browser is loading.
  popup->set_loading(true);
  window_->ExecuteAction(ActionId::kReload);
  EXPECT_EQ(popup->calls().back(), "cut") << "no reload while loading";
  // With only back history, UpdateActions enables Back and leaves Forward disabled.
  popup->set_history(true, false);
  window_->UpdateActions();
  EXPECT_TRUE(window_->Actions()[ActionId::kBack].enabled);
  EXPECT_FALSE(window_->Actions()[ActionId::kForward].enabled);
}

TEST_F(MainWindowEventsTest, TheFindDialogSearchesTheMainBrowserAndClosingClearsTheSelection) {
  engine::FakeBrowser& browser = Running();
  // Running find twice reuses one dialog and shows it twice.
  window_->ExecuteAction(ActionId::kFind);
  window_->ExecuteAction(ActionId::kFind);
  ASSERT_EQ(app_.find_dialogs().size(), 1u) << "one dialog, shown again";
  ui::FakeFindDialog& dialog = *app_.find_dialogs()[0];
  EXPECT_EQ(dialog.show_count(), 2);
  // The request {needle, false, true} becomes a backward, case-matching next search in the main
  // browser.
  dialog.Find({"needle", false, true});
  EXPECT_EQ(browser.calls().back(), "find needle backward case next");
  // Closing the dialog stops the search and clears its selection.
  dialog.Close();
  EXPECT_EQ(browser.calls().back(), "find stop clear");
}

TEST_F(MainWindowEventsTest, DeveloperToolsToggleInTheirPanel) {
  engine::FakeBrowser& browser = Running();
  // The first call shows the tools in the window's panel. The second closes them and hides the
  // panel.
  window_->ShowDevTools();
  EXPECT_TRUE(form().panels().DevToolsVisible());
  EXPECT_EQ(browser.calls().back(), "devtools show in panel");
  window_->ShowDevTools();
  EXPECT_FALSE(form().panels().DevToolsVisible());
  EXPECT_EQ(browser.calls().back(), "devtools close");
}

// With printing blocked, neither print nor PDF export reaches the browser or opens a file dialog.
// After the loop runs, one message box has appeared for the two attempts.
TEST_F(MainWindowEventsTest, PrintIsBlockedWithItsMessageAndOtherwisePrintsTheCurrentBrowser) {
  engine::FakeBrowser& browser = Running();
  window_->ExecuteAction(ActionId::kPrint);
  EXPECT_EQ(browser.calls().back(), "print");
  window_->SetBlockPrinting(true);
  const size_t before = browser.calls().size();
  window_->ExecuteAction(ActionId::kPrint);
  window_->ActionPrintToPDFExecute();
  app_.ProcessPendingWork();
  EXPECT_EQ(browser.calls().size(), before);
  EXPECT_TRUE(app_.file_dialogs().empty());
  ASSERT_EQ(app_.message_boxes().size(), 1u);
  EXPECT_EQ(app_.message_boxes()[0].text, "This feature has been disabled.");
}

// The settings give a landscape export with header and footer. A cancelled dialog starts no
// export, and a path without .pdf gets it added. Each export's callback decides the rest: failure
// writes the path to the debug log and opens nothing, success opens the file through the launcher.
TEST_F(MainWindowEventsTest, PdfExportAsksForAFileUsesTheSettingsOpensOnSuccessAndLogsAFailure) {
  ScratchFolder scratch;
  PubManagerTestAccess::DebugLogFile(*manager_) = (scratch.path() / "debug.log").string();
  Set("pdflands", "1");
  Set("pdfshf", "1");
  Set("pdfoap", "1");
  RecordingLauncher launcher;
  engine_.Start({});
  MainWindowHooks hooks;
  hooks.launcher = &launcher;
  // The window is made with the recording launcher instead of through Create(), so the opened
  // files can be read.
  window_ = CreateMainWindow(app_, engine_, window_host_, std::move(hooks));
  engine::FakeBrowser& browser = ShowWithBrowser();
  BrowserCreated(browser);

  app_.QueueFileDialogAnswer(std::nullopt);
  window_->ExecuteAction(ActionId::kPrintToPDF);
  ASSERT_EQ(app_.file_dialogs().size(), 1u);
  const ui::FileDialogOptions& options = app_.file_dialogs()[0].options;
  EXPECT_EQ(app_.file_dialogs()[0].kind, ui::FileDialogKind::kSave);
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "PDF");
  EXPECT_EQ(options.filters[0].patterns, std::vector<std::string>{"*.pdf"});
  EXPECT_TRUE(options.overwrite_prompt);
  EXPECT_TRUE(browser.pdf_callbacks().empty()) << "cancelled";

  app_.QueueFileDialogAnswer("/tmp/out/report");
  window_->ExecuteAction(ActionId::kPrintToPDF);
  EXPECT_EQ(browser.calls().back(), "pdf /tmp/out/report.pdf landscape header-footer");
  app_.QueueFileDialogAnswer("/tmp/out/second.pdf");
  window_->ExecuteAction(ActionId::kPrintToPDF);
  EXPECT_EQ(browser.calls().back(), "pdf /tmp/out/second.pdf landscape header-footer");
  ASSERT_EQ(browser.pdf_callbacks().size(), 2u);
  // The callbacks are called by hand: the first export fails and the second succeeds.
  browser.pdf_callbacks()[0](false);
  EXPECT_TRUE(launcher.opened.empty());
  browser.pdf_callbacks()[1](true);
  EXPECT_EQ(launcher.opened, std::vector<std::string>{"/tmp/out/second.pdf"});
  std::ifstream log(manager_->DebugLogFile());
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("PDF export to /tmp/out/report.pdf failed"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::testing
