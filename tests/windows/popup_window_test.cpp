// Popup windows on the fake engine: one window per popup, placement from the page's request,
// ownership, the shortcut menu, the command filter and developer tools, counting and the closing
// order.
#include "windows/popup_window.h"

#include <algorithm>

#include "support/recording_launcher.h"
#include "windows/main_window_fixture.h"

namespace kestrune::testing {
namespace {

// Each test starts with the main window created, shown, and its browser reported as created.
class PopupWindowTest : public MainWindowTest {
 protected:
  PopupWindowTest() {
    Create();
    main_browser_ = &ShowWithBrowser();
    BrowserCreated(*main_browser_);
  }

  // What the engine does for window.open: asks the opener's client, makes the browser where it
  // was placed and reports it ready to show.
  engine::FakeBrowser* OpenPopup(const engine::PopupFeatures& features = {}, engine::FakeBrowser* opener = nullptr) {
    // The fixed URLs stand in for a page of the publication opening another of its pages.
    engine::PopupRequest request;
    request.target_url = "http://kestrune.invalid/popup.htm";
    request.source_url = "http://kestrune.invalid/index.htm";
    engine::FakeBrowser& from = opener ? *opener : *main_browser_;
    const engine::PopupPlacement placement = from.Client().OnBeforePopup(from, request);
    // A null host means the opener's client refused the popup, as it does while the main window is
    // closing, so the caller gets nullptr.
    if (!placement.host) return nullptr;
    engine::FakeBrowser* popup = engine_.CreatePopup(placement, features);
    popup->Client().OnAfterCreated(*popup);
    return popup;
  }
  ui::FakeWindow& WindowOf(engine::Browser& browser) {
    // GetParentWindow maps a browser to the window that hosts it. The EXPECT reports a browser
    // without a window.
    ui::Window* window = window_->GetParentWindow(browser);
    EXPECT_NE(window, nullptr);
    return *static_cast<ui::FakeWindow*>(window);
  }
  static engine::PopupFeatures Features(int x, int y, int width, int height) {
    engine::PopupFeatures features;
    features.x = x;
    features.y = y;
    features.width = width;
    features.height = height;
    // An argument equal to kUnset leaves its _set flag false, so the window treats that value as
    // not asked for.
    features.x_set = x != kUnset;
    features.y_set = y != kUnset;
    features.width_set = width != kUnset;
    features.height_set = height != kUnset;
    features.is_popup = true;
    return features;
  }
  // No case uses this value as a real coordinate or size.
  static constexpr int kUnset = -99999;

  engine::FakeBrowser* main_browser_ = nullptr;
};

TEST_F(PopupWindowTest, TwoPopupsAskedForAtOnceBothOpen) {
  engine::PopupRequest request;
  request.target_url = "http://kestrune.invalid/a.htm";
  request.source_url = "http://kestrune.invalid/index.htm";
  // Both placements are asked for before either browser exists. Each gets its own host and client,
  // and the count already includes both.
  const engine::PopupPlacement first = window_->BrowserClient().OnBeforePopup(*main_browser_, request);
  const engine::PopupPlacement second = window_->BrowserClient().OnBeforePopup(*main_browser_, request);
  ASSERT_NE(first.host, nullptr);
  ASSERT_NE(second.host, nullptr);
  EXPECT_NE(first.host, second.host);
  EXPECT_NE(first.client, second.client);
  EXPECT_EQ(window_->PopupChildCount(), 2);

  engine::FakeBrowser* a = engine_.CreatePopup(first, Features(kUnset, kUnset, 300, 200));
  engine::FakeBrowser* b = engine_.CreatePopup(second, Features(kUnset, kUnset, 400, 250));
  a->Client().OnAfterCreated(*a);
  b->Client().OnAfterCreated(*b);
  // The popups are shown from the loop, each sized from its own features.
  app_.ProcessPendingWork();
  EXPECT_TRUE(WindowOf(*a).IsVisible());
  EXPECT_TRUE(WindowOf(*b).IsVisible());
  EXPECT_EQ(WindowOf(*a).Bounds().width, 300);
  EXPECT_EQ(WindowOf(*b).Bounds().width, 400);
  // The main browser still maps to the main form, not to a popup.
  EXPECT_EQ(window_->GetParentWindow(*main_browser_), &window_->Form());
}

TEST_F(PopupWindowTest, PlacementFollowsTheRequestWithinTheMonitorItLandsOn) {
  const ui::Rect main = window_->Form().Bounds();
  const struct {
    engine::PopupFeatures features;
    std::vector<ui::Rect> work_areas;
    ui::Rect expected;
  } cases[] = {
      // Nothing asked: the design size, centred on the main window.
      {Features(kUnset, kUnset, kUnset, kUnset),
       {},
       {main.x + (main.width - 854) / 2, main.y + (main.height - 474) / 2, 854, 474}},
      {Features(10, 20, 320, 240), {}, {10, 20, 320, 240}},
      // At least 100 pixels; the place kept inside the work area.
      {Features(5000, 5000, 50, 2000), {{0, 0, 1280, 1024}}, {1180, 0, 100, 2000}},
      {Features(-50, -50, 300, 200), {{0, 30, 1280, 994}}, {0, 30, 300, 200}},
      // A monitor left of the primary one holds the popup where it was asked for.
      {Features(-1500, 100, 400, 300), {{-1920, 0, 1920, 1080}, {0, 0, 1280, 1024}}, {-1500, 100, 400, 300}},
      {Features(-100, 100, 400, 300), {{-1920, 0, 1920, 1080}, {0, 0, 1280, 1024}}, {-400, 100, 400, 300}},
      {Features(1200, 900, 400, 300), {{-1920, 0, 1920, 1080}, {0, 0, 1280, 1024}}, {880, 724, 400, 300}},
  };
  for (const auto& c : cases) {
    engine::PopupRequest request;
    request.source_url = "http://kestrune.invalid/index.htm";
    const engine::PopupPlacement placement = window_->BrowserClient().OnBeforePopup(*main_browser_, request);
    ASSERT_NE(placement.host, nullptr);
    // The work areas are set on the popup's own form, reached through the placement's client,
    // before the browser exists. This lets its placement on show use them.
    static_cast<ui::FakeWindow&>(static_cast<TChildForm*>(placement.client)->Form()).set_work_areas(c.work_areas);
    engine::FakeBrowser* popup = engine_.CreatePopup(placement, c.features);
    popup->Client().OnAfterCreated(*popup);
    app_.ProcessPendingWork();
    ui::FakeWindow& form = WindowOf(*popup);
    EXPECT_EQ(form.Bounds(), c.expected) << form.Bounds().x << "," << form.Bounds().y << " " << form.Bounds().width
                                         << "x" << form.Bounds().height;
    EXPECT_TRUE(form.IsVisible());
  }
}

TEST_F(PopupWindowTest, StayOnTopOnlyForExactlyOne) {
  for (const char* value : {"1", "true", "0"}) {
    // Only the exact value "1" makes the main form the popup's owner; "true" and "0" leave the
    // popup unowned.
    manager_->Variables().SetPubVariable("kvrpopupstaytop", value, false);
    engine::FakeBrowser* popup = OpenPopup();
    ASSERT_NE(popup, nullptr);
    const ui::Window* owner = WindowOf(*popup).options().owner;
    EXPECT_EQ(owner, std::string(value) == "1" ? &window_->Form() : nullptr) << value;
  }
}

TEST_F(PopupWindowTest, ShortcutMenuAndTitle) {
  engine::FakeBrowser* popup = OpenPopup();
  ui::FakeWindow& form = WindowOf(*popup);
  // The history says back is possible and forward is not. The items are back, forward, a separator
  // and reload.
  popup->set_history(true, false);
  EXPECT_TRUE(popup->Client().OnBeforeContextMenu(*popup, {}));
  ASSERT_EQ(form.context_menus().size(), 1u);
  const auto& items = form.context_menus()[0];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].caption, "Back");
  EXPECT_TRUE(items[0].enabled);
  EXPECT_FALSE(items[1].enabled);
  EXPECT_EQ(items[2].caption, "-");
  items[0].activate();
  // Activating an item runs the matching command on the popup's browser.
  items[3].activate();
  EXPECT_EQ(popup->calls(), (std::vector<std::string>{"back", "reload"}));

  manager_->Variables().SetPubVariable("kvrnopopupctxmenu", "1", false);
  // With kvrnopopupctxmenu the call still returns true, but no menu of the window's own is shown
  // either.
  EXPECT_TRUE(popup->Client().OnBeforeContextMenu(*popup, {})) << "the engine's menu never shows";
  EXPECT_EQ(form.context_menus().size(), 1u);

  popup->Client().OnTitleChange(*popup, "Report http://example.com/x for you");
  // A URL in the title is removed, leaving both spaces around it.
  EXPECT_EQ(form.Title(), "Report  for you");
  EXPECT_FALSE(popup->Client().OnCertificateError(*popup, "https://bad.example/", "expired"));
}

TEST_F(PopupWindowTest, UserCloseLetsThePageConfirmThenTheBrowserGoesFirst) {
  engine::FakeBrowser* popup = OpenPopup();
  app_.ProcessPendingWork();
  ui::FakeWindow& form = WindowOf(*popup);
  // UserClose returns false: the window waits while the browser is asked to close without force,
  // so the page can still object.
  EXPECT_FALSE(form.UserClose());
  EXPECT_EQ(popup->calls().back(), "close") << "not forced: onbeforeunload runs";
  EXPECT_EQ(window_->PopupChildCount(), 1);

  // The engine's close event (the page agreed): hidden, host area freed from the loop, then the
  // browser goes and the window closes for good.
  app_.ProcessPendingWork();
  const auto& calls = form.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hide"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "free-host"), calls.end());
  // Once it is closing, the popup is dropped from the browser-to-window lookup, so WindowOf can no
  // longer be used on it.
  EXPECT_EQ(window_->GetParentWindow(*popup), nullptr) << "a closing popup is no browser's window";
  popup->FinishClose();
  app_.ProcessPendingWork();
  EXPECT_EQ(window_->PopupChildCount(), 0);
  // Only the main window remains in the application's list.
  EXPECT_EQ(app_.windows().size(), 1u) << "the popup window is freed";
}

TEST_F(PopupWindowTest, PageClosingItselfAndCloseChildForms) {
  engine::FakeBrowser* first = OpenPopup();
  engine::FakeBrowser* second = OpenPopup();
  engine::FakeBrowser* third = OpenPopup(Features(kUnset, kUnset, 200, 200), second);  // a popup's popup
  app_.ProcessPendingWork();
  ASSERT_NE(third, nullptr);
  // A popup opened from a popup is counted under the main window as well.
  EXPECT_EQ(window_->PopupChildCount(), 3);

  // window.close() in the first popup's page reaches the engine's close event directly.
  first->Close(false);
  app_.ProcessPendingWork();
  first->FinishClose();
  app_.ProcessPendingWork();
  EXPECT_EQ(window_->PopupChildCount(), 2);

  // CloseChildForms asks every popup left, the nested one included, to close without force.
  window_->CloseChildForms();
  app_.ProcessPendingWork();
  EXPECT_EQ(second->calls().back(), "close");
  EXPECT_EQ(third->calls().back(), "close");
  app_.ProcessPendingWork();
  second->FinishClose();
  third->FinishClose();
  app_.ProcessPendingWork();
  EXPECT_EQ(window_->PopupChildCount(), 0);
  EXPECT_FALSE(window_->IsClosed()) << "closing the popups leaves the main window open";
}

TEST_F(PopupWindowTest, APopupClosedBeforeItWasShownGoesToo) {
  engine::PopupRequest request;
  request.source_url = "http://kestrune.invalid/index.htm";
  const engine::PopupPlacement placement = window_->BrowserClient().OnBeforePopup(*main_browser_, request);
  engine::FakeBrowser* popup = engine_.CreatePopup(placement, {});
  // The popup is counted from OnBeforePopup on, before the browser is ever reported as created.
  EXPECT_EQ(window_->PopupChildCount(), 1);
  popup->Close(false);  // window.close() before "ready-to-show"
  app_.ProcessPendingWork();
  popup->FinishClose();
  app_.ProcessPendingWork();
  EXPECT_EQ(window_->PopupChildCount(), 0);
  EXPECT_EQ(app_.windows().size(), 1u);
}

TEST_F(PopupWindowTest, MainWindowClosesItsPopupsFirst) {
  engine::FakeBrowser* a = OpenPopup();
  engine::FakeBrowser* b = OpenPopup();
  app_.ProcessPendingWork();
  // Close returns false while popups remain and sets FClosingChildren. The popups are then closed
  // by force from the loop.
  EXPECT_FALSE(window_->Form().Close()) << "waits for its popups";
  EXPECT_TRUE(window_->FClosingChildren());
  app_.ProcessPendingWork();
  EXPECT_EQ(a->calls().back(), "close force") << "the publication closes: no page is asked";
  EXPECT_EQ(b->calls().back(), "close force");
  engine::PopupRequest late;
  late.source_url = "http://kestrune.invalid/index.htm";
  // While the window is closing, OnBeforePopup gives a null host, so no popup can be made.
  EXPECT_EQ(window_->BrowserClient().OnBeforePopup(*main_browser_, late).host, nullptr) << "no new popup while closing";
  a->FinishClose();
  app_.ProcessPendingWork();
  // The main window stays open until the last popup has finished closing.
  EXPECT_FALSE(window_->IsClosed());
  b->FinishClose();
  app_.ProcessPendingWork();
  EXPECT_TRUE(window_->IsClosed()) << "the last popup gone, the main window closes";
}

TEST_F(PopupWindowTest, OpenLinkInPopupTakesTwoThirdsOfTheMainWindow) {
  // Two thirds of 900x600 gives 600x400.
  window_->Form().SetBounds({100, 50, 900, 600});
  window_->OpenLinkInPopup("http://kestrune.invalid/more.htm");
  app_.ProcessPendingWork();
  EXPECT_EQ(window_->PopupChildCount(), 1);
  engine::FakeBrowser* popup = engine_.last_browser();
  ASSERT_NE(popup, main_browser_);
  ui::FakeWindow& form = WindowOf(*popup);
  EXPECT_EQ(form.Bounds().width, 600);
  EXPECT_EQ(form.Bounds().height, 400);
  EXPECT_TRUE(form.IsVisible());
  // The URL is loaded only after OnAfterCreated, not when the window is shown.
  EXPECT_TRUE(popup->calls().empty()) << "the page loads once the browser exists";
  popup->Client().OnAfterCreated(*popup);
  app_.ProcessPendingWork();
  EXPECT_EQ(popup->calls(), std::vector<std::string>{"load http://kestrune.invalid/more.htm"});
}

TEST_F(PopupWindowTest, DownloadsGoToTheMainWindowsHandler) {
  engine::FakeBrowser* popup = OpenPopup();
  struct Callback final : engine::DownloadCallback {
    std::string answer;
    void Continue(const std::string& path, bool) override { answer = "save " + path; }
    void Cancel() override { answer = "cancel"; }
  };
  auto callback = std::make_shared<Callback>();
  // The queued file dialog answer becomes the path passed to Continue, which shows that the main
  // window's save dialog served the popup.
  app_.QueueFileDialogAnswer("/tmp/x.bin");
  engine::DownloadItem item;
  item.suggested_name = "x.bin";
  EXPECT_TRUE(popup->Client().OnBeforeDownload(*popup, item, callback));
  app_.ProcessPendingWork();
  EXPECT_EQ(callback->answer, "save /tmp/x.bin");
}

// The main window's command filter holds in its popups too: the developer tools with the runtime
// option, the print block with its message; find stays with the popup (the main window's find
// dialog searches the main browser).
TEST_F(PopupWindowTest, APopupsBrowserCommandsFollowTheMainWindowsFilter) {
  engine::FakeBrowser* popup = OpenPopup();
  ASSERT_NE(popup, nullptr);
  engine::BrowserClient& client = popup->Client();
  // A true result goes with the command being withheld, as the print block's message below shows.
  // Developer tools are withheld until the DeveloperTools option is "True".
  EXPECT_TRUE(client.OnBrowserCommand(*popup, engine::kCommandDevTools)) << "without DeveloperTools";
  services_.runtime_options.Root()->FindOrCreateElement("DeveloperTools").SetValue("True");
  EXPECT_FALSE(client.OnBrowserCommand(*popup, engine::kCommandDevTools));

  EXPECT_FALSE(client.OnBrowserCommand(*popup, engine::kCommandPrint));
  window_->SetBlockPrinting(true);
  EXPECT_TRUE(client.OnBrowserCommand(*popup, engine::kCommandPrint));
  app_.ProcessPendingWork();
  ASSERT_EQ(app_.message_boxes().size(), 1u);
  EXPECT_EQ(app_.message_boxes()[0].text, "This feature has been disabled.");

  manager_->Variables().SetPubVariable("kvrnochromecmdover", "1", false);
  // With kvrnochromecmdover set, even back is withheld in the popup.
  EXPECT_TRUE(client.OnBrowserCommand(*popup, engine::kCommandBack));

  EXPECT_FALSE(client.OnBrowserCommand(*popup, engine::kCommandFind));
  window_->Actions()[ActionId::kFind].visible = false;
  // Hiding the find action withholds find, and no find dialog of the main window opens.
  EXPECT_TRUE(client.OnBrowserCommand(*popup, engine::kCommandFind));
  EXPECT_TRUE(app_.find_dialogs().empty());
}

// With "DevToolsInPopup", a popup opens its developer tools a moment after it shows, while the
// main window shows its own and the publication allows them; not otherwise.
TEST_F(PopupWindowTest, DevToolsInPopupOpenThePopupsOwnAfterItShows) {
  const struct {
    const char* developer_tools;
    const char* in_popup;
    bool main_shows_them;
    bool opened;
  } cases[] = {
      {"True", "True", true, true},
      {"True", "True", false, false},
      {"True", "False", true, false},
      {"False", "True", true, false},
  };
  for (const auto& c : cases) {
    xml::Node* options = services_.runtime_options.Root();
    options->FindOrCreateElement("DeveloperTools").SetValue(c.developer_tools);
    options->FindOrCreateElement("DevToolsInPopup").SetValue(c.in_popup);
    window_->Form().Panels().SetDevToolsVisible(c.main_shows_them);
    engine::FakeBrowser* popup = OpenPopup();
    ASSERT_NE(popup, nullptr);
    app_.ProcessPendingWork();
    ASSERT_TRUE(WindowOf(*popup).IsVisible());
    const auto opened = [popup] {
      const auto& calls = popup->calls();
      return std::find(calls.begin(), calls.end(), "devtools show") != calls.end();
    };
    // The delay counts from the popup being shown. One millisecond short of it nothing has opened,
    // and the last millisecond decides.
    app_.AdvanceTime(TChildForm::kDevToolsDelayMs - 1);
    EXPECT_FALSE(opened()) << c.developer_tools << c.in_popup << c.main_shows_them;
    app_.AdvanceTime(1);
    EXPECT_EQ(opened(), c.opened) << c.developer_tools << c.in_popup << c.main_shows_them;
  }
}

}  // namespace
}  // namespace kestrune::testing
