// The tray icon's part in the first display, and its click events.
#include <algorithm>

#include "windows/main_window_fixture.h"
#include "windows/tray_icon.h"

namespace kestrune::testing {
namespace {

// Each case builds a fresh window, sets the tray flags, runs the first display and advances 20 ms
// before checking. The first three cases leave tray_exists at its default of true. In the last
// case the flags ask to start in the tray, but the tray is missing, so the form stays shown even
// though icon_visible is set. Every case expects exactly one "main:" then one "user:"
// OnStartMainWindow call.
TEST_F(MainWindowTest, TheFirstDisplayKeepsTheWindowInTheTrayOrRestoresItAsTheTrayFlagsSay) {
  struct Case {
    const char* name;
    bool minimized_on_start;
    int tag;
    bool shown, icon_visible, enabled;
    // Written to spTrayIcon1().shown below, which the last case clears to stand for a desktop
    // without a tray.
    bool tray_exists = true;
  };
  const Case cases[] = {
      {"no tray", false, 0, true, false, false},
      {"start in the tray", true, 0, false, true, false},
      {"restore from the tray", false, 1, true, false, true},
      {"start in a tray the desktop lacks: stays visible", true, 0, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's window so no flag or script call carries over into this case.
    window_.reset();
    Tfview& window = Create();
    window.spTrayIcon1().minimized_on_start = c.minimized_on_start;
    window.spTrayIcon1().tag = c.tag;
    window.spTrayIcon1().shown = c.tray_exists;
    // Only calls made after this index are compared, so calls from window creation are left out.
    const size_t calls_before = scripts_->calls().size();
    window.StartFirstDisplay();
    app_.AdvanceTime(20);
    EXPECT_EQ(form().IsVisible(), c.shown);
    EXPECT_EQ(window.spTrayIcon1().icon_visible, c.icon_visible);
    EXPECT_EQ(window.spTrayIcon1().enabled, c.enabled);
    // The browser must exist in all four cases, including those where the form stays hidden.
    EXPECT_NE(window.crm(), nullptr) << "the browser is created in the tray too";
    EXPECT_EQ(
        std::vector<std::string>(scripts_->calls().begin() + static_cast<long>(calls_before), scripts_->calls().end()),
        (std::vector<std::string>{"main:OnStartMainWindow()", "user:OnStartMainWindow()"}));
  }
}

// A single click and a balloon click only raise their two script events and leave the form hidden.
// The double click raises its events and then calls RestoreWindowFromTray, which shows the form.
TEST_F(MainWindowTest, TrayClicksRaiseTheirEventsAndADoubleClickBringsTheWindowBack) {
  Tfview& window = Create();
  window.spTrayIcon1().minimized_on_start = true;
  window.spTrayIcon1().shown = true;
  window.StartFirstDisplay();
  app_.AdvanceTime(20);
  ASSERT_FALSE(form().IsVisible());
  const size_t before = scripts_->calls().size();
  window.spTrayIcon1Click();
  window.spTrayIcon1BalloonHintClick();
  EXPECT_FALSE(form().IsVisible());
  window.spTrayIcon1DblClick();
  EXPECT_TRUE(form().IsVisible());
  EXPECT_EQ(
      std::vector<std::string>(scripts_->calls().begin() + static_cast<long>(before), scripts_->calls().end()),
      (std::vector<std::string>{"main:OnTrayIconClick()", "user:OnTrayIconClick()", "main:OnTrayBalloonHintClick()",
                                "user:OnTrayBalloonHintClick()", "main:OnTrayIconDblClick()",
                                "user:OnTrayIconDblClick()", "main:RestoreWindowFromTray()"}));
  // The form's last recorded call must be "front", so the restore also brings the form forward.
  EXPECT_EQ(form().calls().back(), "front");
}

// A tray of the test: the item and the balloons record what they are told and give the test
// the desktop's calls.
struct FakeTray {
  // Each setter copies its argument into the owning FakeTray, where the tests read it. SetTitle is
  // ignored.
  struct Item final : os::StatusNotifierItem {
    FakeTray* tray;
    explicit Item(FakeTray* owner) : tray(owner) {}
    std::string BusName() const override { return "org.kde.StatusNotifierItem-1-1"; }
    void SetTitle(const std::string&) override {}
    void SetTooltip(const std::string& text) override { tray->tooltip = text; }
    void SetIcon(const os::TrayImage& image) override { tray->icon_width = image.width; }
    void SetVisible(bool visible) override { tray->visible = visible; }
    void MenuChanged() override { ++tray->menu_changes; }
    void SetItemIsMenu(bool item_is_menu) override { tray->item_is_menu = item_is_menu; }
  };
  // Each shown balloon is recorded as "title|text", for example "Title|Text", and Show reports
  // success every time.
  struct Balloons final : os::BalloonNotifier {
    FakeTray* tray;
    explicit Balloons(FakeTray* owner) : tray(owner) {}
    bool Show(const std::string& title, const std::string& text, os::BalloonIcon) override {
      tray->balloons.push_back(title + "|" + text);
      return true;
    }
    void Hide() override {}
  };
  // Cleared to make register_item refuse, as a desktop with no tray would.
  bool exists = true;
  // Filled by register_item. Tests call these callbacks to act as the desktop: activate,
  // context_menu, button presses and menu reads.
  os::TrayItemEvents events;
  std::function<void()> balloon_clicked;
  std::string tooltip;
  int icon_width = 0;
  bool visible = false;
  int menu_changes = 0;
  bool item_is_menu = false;
  std::vector<std::string> balloons;
  // Both factories capture this, so the FakeTray must outlive the backend and any icon built from
  // it. The tests declare the tray before the icon for this reason.
  TrayBackend Backend() {
    TrayBackend backend;
    backend.register_item = [this](os::TrayItemEvents given) -> std::unique_ptr<os::StatusNotifierItem> {
      // A refused registration returns null and stores no events, so the tests never call events
      // in that case.
      if (!exists) return nullptr;
      events = std::move(given);
      return std::make_unique<Item>(this);
    };
    // Balloons connect whether or not the tray exists, and the click callback is kept for
    // tray.balloon_clicked().
    backend.connect_balloons = [this](std::function<void()> clicked) -> std::unique_ptr<os::BalloonNotifier> {
      balloon_clicked = std::move(clicked);
      return std::make_unique<Balloons>(this);
    };
    return backend;
  }
};

// The first activation counts as one click once a full kDoubleClickMs has passed. The next two
// activations, half that time apart, make a double click, which also restores the window. Hint and
// balloon title lengths are capped on the way to the tray.
TEST_F(MainWindowTest, TrayActivationsAreToldApartByTheDoubleClickTimeAndBalloonClicksArrive) {
  FakeTray tray;
  TNewTrayIcon icon(app_, tray.Backend());
  Tfview& window = Create();
  window.spTrayIcon1().icon_visible = true;
  window.spTrayIcon1().enabled = true;
  window.AttachTrayIcon(&icon);
  ASSERT_TRUE(icon.Shown());
  EXPECT_TRUE(tray.visible);
  // A 200-character hint reaches the tray cut to 127 characters.
  icon.SetHint(std::string(200, 'h'));
  EXPECT_EQ(tray.tooltip, std::string(127, 'h'));

  const size_t before = scripts_->calls().size();
  tray.events.activate(1, 1);
  // At kDoubleClickMs - 1 the click is still pending, because a second activation could still turn
  // it into a double click.
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs - 1);
  EXPECT_EQ(scripts_->calls().size(), before) << "a click waits for a possible second";
  // Reaching kDoubleClickMs exactly releases the pending single click.
  app_.AdvanceTime(1);
  tray.events.activate(1, 1);
  // The second activation comes only kDoubleClickMs / 2 after this one, so the pair is a double
  // click and not two clicks.
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs / 2);
  tray.events.activate(1, 1);
  // The long wait makes sure nothing from the pair is still pending before the balloon part.
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs * 2);
  // A 70-character title is cut to 63 characters, while the text passes unchanged.
  EXPECT_TRUE(icon.ShowBalloonHint(std::string(70, 't'), "text", os::BalloonIcon::kInfo));
  EXPECT_EQ(tray.balloons, std::vector<std::string>{std::string(63, 't') + "|text"});
  tray.balloon_clicked();
  EXPECT_EQ(std::vector<std::string>(scripts_->calls().begin() + static_cast<long>(before), scripts_->calls().end()),
            (std::vector<std::string>{"main:OnTrayIconClick()", "user:OnTrayIconClick()", "main:OnTrayIconDblClick()",
                                      "user:OnTrayIconDblClick()", "main:RestoreWindowFromTray()",
                                      "main:OnTrayBalloonHintClick()", "user:OnTrayBalloonHintClick()"}));
  // Detaches the local icon before it goes out of scope at the end of the test.
  window.AttachTrayIcon(nullptr);
}

// With a tray, the icon can be made visible and the form hides into it. Without one, both calls
// return false and the form stays shown.
TEST_F(MainWindowTest, HidingToTheTrayNeedsATrayAndTheIconBringsTheWindowBack) {
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "tray" : "no tray");
    FakeTray tray;
    tray.exists = exists;
    TNewTrayIcon icon(app_, tray.Backend());
    window_.reset();
    Tfview& window = Create();
    window.spTrayIcon1().enabled = true;
    // The form is shown first so that HideMainForm has a visible form to hide.
    window.Form().Show();
    EXPECT_EQ(icon.SetIconVisible(true), exists);
    window.AttachTrayIcon(&icon);
    EXPECT_EQ(icon.HideMainForm(window.Form()), exists);
    EXPECT_EQ(form().IsVisible(), !exists) << "never hidden to a tray that does not exist";
    if (exists) {
      // Two activations with no time between them end with the form visible again.
      tray.events.activate(0, 0);
      tray.events.activate(0, 0);
      EXPECT_TRUE(form().IsVisible());
    }
    window.AttachTrayIcon(nullptr);
  }
}

// The menu as "label(children)", "-" a separator, "!" disabled, "~" hidden, "#id" before each.
std::string MenuText(const std::vector<os::TrayMenuEntry>& entries) {
  // Entries are joined by commas, and children are printed recursively inside parentheses, so an
  // empty list gives "".
  std::string text;
  for (const os::TrayMenuEntry& e : entries) {
    if (!text.empty()) text += ",";
    text +=
        "#" + std::to_string(e.id) + (e.separator ? "-" : e.label) + (e.enabled ? "" : "!") + (e.visible ? "" : "~");
    if (!e.children.empty()) text += "(" + MenuText(e.children) + ")";
  }
  return text;
}

// Labels are converted for the tray. A mnemonic "&" becomes "_", a literal "_" is doubled, and
// "&&" becomes "&". Ids are numbered 1 to 6 in depth-first order. Clicking an entry runs its
// item's OnClick.
TEST_F(MainWindowTest, TheTrayMenuIsTheMergedPopupMenuAndItsEntriesRunTheirRoutines) {
  FakeTray tray;
  TNewTrayIcon icon(app_, tray.Backend());
  Tfview& window = Create();
  ui::ComponentRegistry& registry = ui::ComponentRegistry::Default();
  ui::Component& form_component = window.FormComponent();
  auto menu = registry.Create("TPopupMenu", &form_component);
  std::vector<std::string> clicked;
  // Each item records its raw caption on click, so the check below expects "&Open" and not
  // "_Open".
  auto add = [&](ui::Component* parent, const std::string& caption) {
    auto item = registry.Create("TMenuItem", &form_component);
    item->SetCaption(caption);
    item->SetParent(parent);
    item->SetEvent("OnClick", [&clicked, caption] { clicked.push_back(caption); });
    return item.get();
  };
  add(menu.get(), "&Open");
  add(menu.get(), "-");
  ui::Component* more = add(menu.get(), "More");
  add(more, "snake_case");
  add(more, "Off")->SetEnabled(false);
  add(menu.get(), "Save && &Quit")->SetVisible(false);
  // The menu merged before the icon is attached is the icon's too.
  window.SetTrayIconMenu(menu.get());
  window.spTrayIcon1().icon_visible = true;
  window.spTrayIcon1().enabled = true;
  window.AttachTrayIcon(&icon);
  // The icon must have given the tray a menu callback once it was attached.
  ASSERT_TRUE(tray.events.menu);
  const std::vector<os::TrayMenuEntry> entries = tray.events.menu();
  // As a worked example, "Save && &Quit" is shown as "Save & _Quit" with "~" because the item is
  // hidden, and "Off" gets "!" because it is disabled.
  EXPECT_EQ(MenuText(entries), "#1_Open,#2-,#3More(#4snake__case,#5Off!),#6Save & _Quit~");
  // entries[2] is "More", and its first child is "snake_case".
  entries[2].children[0].clicked();
  entries[0].clicked();
  EXPECT_EQ(clicked, (std::vector<std::string>{"snake_case", "&Open"}));

  // A menu merged later is told to the tray; a freed one leaves the tray's menu empty.
  const int changes = tray.menu_changes;
  auto other = registry.Create("TPopupMenu", &form_component);
  add(other.get(), "Other");
  window.SetTrayIconMenu(other.get());
  // Merging a different menu must call the item's MenuChanged at least once.
  EXPECT_GT(tray.menu_changes, changes);
  EXPECT_EQ(MenuText(tray.events.menu()), "#1Other");
  // Once the merged menu is freed, a fresh read of the tray menu returns no entries.
  other->Free();
  EXPECT_EQ(MenuText(tray.events.menu()), "");
  // The copy of the first menu's entries still holds working callbacks, so clicked grows to three.
  entries[0].clicked();
  EXPECT_EQ(clicked.size(), 3u) << "an entry of the first menu still runs while its item lives";
  window.AttachTrayIcon(nullptr);
}

// The form hides to the tray only when the tray exists, the icon is enabled and minimize_to_tray
// is set. Only then does OnMinimizeTray fire once and the tray item become visible. A single
// activation then restores the form at once.
TEST_F(MainWindowTest, MinimizingHidesToTheTrayOnlyWhenTheTrayIsOnAndAClickBringsTheWindowBack) {
  struct Case {
    const char* name;
    bool tray_exists, enabled, minimize_to_tray;
    bool hidden;
  };
  const Case cases[] = {
      {"tray on", true, true, true, true},
      {"tray icon not enabled", true, false, true, false},
      {"minimize to tray off", true, true, false, false},
      {"no tray on the desktop", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTray tray;
    tray.exists = c.tray_exists;
    TNewTrayIcon icon(app_, tray.Backend());
    int minimized_events = 0;
    window_.reset();
    Tfview& window = Create();
    window.spTrayIcon1().enabled = c.enabled;
    window.spTrayIcon1().minimize_to_tray = c.minimize_to_tray;
    window.AttachTrayIcon(&icon);
    // Set after attaching the icon, and counted only in the hidden case.
    icon.OnMinimizeTray = [&] { ++minimized_events; };
    window.Form().Show();
    form().UserMinimize();
    EXPECT_EQ(form().IsVisible(), !c.hidden);
    EXPECT_EQ(minimized_events, c.hidden ? 1 : 0);
    EXPECT_EQ(tray.visible, c.hidden) << "the icon shows once the window is in the tray";
    if (c.hidden) {
      const size_t before = scripts_->calls().size();
      tray.events.activate(0, 0);
      EXPECT_TRUE(form().IsVisible()) << "the click brings the window back at once";
      // Once the form is restored, the icon no longer reports that it holds a hidden window.
      EXPECT_FALSE(icon.HoldsHiddenWindow());
      // Advancing the clock lets the pending activation settle, so only one click pair is reported
      // and no double click.
      app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs);
      EXPECT_EQ(
          std::vector<std::string>(scripts_->calls().begin() + static_cast<long>(before), scripts_->calls().end()),
          (std::vector<std::string>{"main:OnTrayIconClick()", "user:OnTrayIconClick()"}));
    }
    window.AttachTrayIcon(nullptr);
  }
}

// The window with the test's tray: the icon shown, a menu "Open" merged as the tray's, the
// component's mouse events recorded with what they tell ("down 0 s8 10 20": button, shift
// state as a set, position).
class TrayEventsTest : public MainWindowTest {
 protected:
  // The icon is built from tray_ before the window is created. A one-item "Open" menu, with a
  // PopupRecorder peer, is merged before the icon is attached. The icon is made visible but left
  // disabled, as the form has it. Mouse events are then recorded from the tray component.
  void SetUp() override {
    icon_ = std::make_unique<TNewTrayIcon>(app_, tray_.Backend());
    Tfview& window = Create();
    ui::ComponentRegistry& registry = ui::ComponentRegistry::Default();
    ui::Component& form_component = window.FormComponent();
    menu_ = registry.Create("TPopupMenu", &form_component);
    auto open = registry.Create("TMenuItem", &form_component);
    open->SetCaption("Open");
    open->SetParent(menu_.get());
    // Counts each Popup of this menu in popups_, so the tests can see when the tray menu is
    // opened.
    menu_->SetPeer(std::make_unique<PopupRecorder>(&popups_));
    window.SetTrayIconMenu(menu_.get());
    window.spTrayIcon1().icon_visible = true;
    window.AttachTrayIcon(icon_.get());
    component_ = window.TrayComponent();
    // The later tests call component_ directly, so the fixture stops here if there is none.
    ASSERT_NE(component_, nullptr);
    for (const char* event : {"OnMouseDown", "OnMouseUp", "OnMouseMove"}) {
      component_->SetEvent(event, [this, event] {
        // substr(7) drops "OnMouse", so "OnMouseDown" is recorded as "Down".
        std::string text = std::string(event).substr(7);
        for (const ui::EventArgument& a : component_->event_arguments())
          text += (a.set ? " s" : " ") + std::to_string(a.value);
        seen_.push_back(text);
      });
    }
  }
  // Detaches the icon while icon_ is still alive.
  void TearDown() override { window_->AttachTrayIcon(nullptr); }

  std::vector<std::string> ScriptCallsSince(size_t before) const {
    return {scripts_->calls().begin() + static_cast<long>(before), scripts_->calls().end()};
  }
  // The default position 10, 20 is where the " 10 20" ending of the expected strings comes from.
  static os::TrayPointerEvent Pointer(os::TrayButton button, uint32_t modifiers = 0, int x = 10, int y = 20) {
    return {button, modifiers, x, y};
  }

  struct PopupRecorder final : ui::ComponentPeer {
    int* popups;
    explicit PopupRecorder(int* count) : popups(count) {}
    void Changed(ui::Component&, ui::Aspect) override {}
    void Popup() override { ++*popups; }
  };

  FakeTray tray_;
  std::unique_ptr<TNewTrayIcon> icon_;
  // Holding the menu here keeps it alive for the whole test.
  ui::Component::Ref menu_;
  ui::Component* component_ = nullptr;
  int popups_ = 0;
  std::vector<std::string> seen_;
};

// While the icon is disabled, every use of it does nothing: no scripts run, no mouse events are
// seen, no popup opens, and the tray gets an empty menu. Once it is enabled, the same uses produce
// a click, a double click with restore, and a balloon click. Right press and release give "Down 1
// s16 10 20" and "Up 1 s16 10 20", motion gives "Move s0 10 20", and one popup opens.
TEST_F(TrayEventsTest, ADisabledIconShowsButAnswersNoClickPressOrMenuUntilAScriptEnablesIt) {
  ASSERT_FALSE(component_->enabled()) << "the form has the icon disabled";
  // The sequence is: a single click waited out, a double click waited out, a context menu request,
  // a right press and release, a motion, and a balloon click.
  auto use_icon = [&] {
    tray_.events.activate(1, 1);
    app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs * 2);
    tray_.events.activate(1, 1);
    tray_.events.activate(1, 1);
    app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs * 2);
    tray_.events.context_menu(1, 1);
    tray_.events.button_press(Pointer(os::TrayButton::kRight));
    tray_.events.button_release(Pointer(os::TrayButton::kRight));
    tray_.events.motion(Pointer(os::TrayButton::kLeft));
    ASSERT_TRUE(icon_->ShowBalloonHint("Title", "Text", os::BalloonIcon::kInfo));
    tray_.balloon_clicked();
  };
  const size_t before = scripts_->calls().size();
  EXPECT_TRUE(tray_.visible) << "a disabled icon still shows";
  use_icon();
  // The same before index is used again later, which works because the disabled pass added no
  // calls.
  EXPECT_EQ(ScriptCallsSince(before), std::vector<std::string>{});
  EXPECT_EQ(seen_, std::vector<std::string>{});
  EXPECT_EQ(popups_, 0);
  EXPECT_EQ(MenuText(tray_.events.menu()), "") << "the tray opens its menu itself: it is given none";

  const int changes = tray_.menu_changes;
  // Enabling must make the tray read the menu again, since it was given none while disabled.
  component_->SetEnabled(true);
  EXPECT_GT(tray_.menu_changes, changes) << "the tray reads the menu again";
  EXPECT_EQ(MenuText(tray_.events.menu()), "#1Open");
  use_icon();
  EXPECT_EQ(ScriptCallsSince(before),
            (std::vector<std::string>{"main:OnTrayIconClick()", "user:OnTrayIconClick()", "main:OnTrayIconDblClick()",
                                      "user:OnTrayIconDblClick()", "main:RestoreWindowFromTray()",
                                      "main:OnTrayBalloonHintClick()", "user:OnTrayBalloonHintClick()"}));
  EXPECT_EQ(seen_, (std::vector<std::string>{"Down 1 s16 10 20", "Up 1 s16 10 20", "Move s0 10 20"}));
  EXPECT_EQ(popups_, 1);
}

// A first display that restores from the tray (tag 1) enables the icon, so one activation gives a
// click.
TEST_F(TrayEventsTest, TheFirstDisplayThatRestoresFromTheTrayEnablesTheIcon) {
  window_->spTrayIcon1().tag = 1;
  window_->StartFirstDisplay();
  app_.AdvanceTime(20);
  const size_t before = scripts_->calls().size();
  tray_.events.activate(1, 1);
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs * 2);
  EXPECT_EQ(ScriptCallsSince(before), (std::vector<std::string>{"main:OnTrayIconClick()", "user:OnTrayIconClick()"}));
}

// Buttons are numbered Left 0, Right 1 and Middle 2. Right with Shift and Ctrl gives 1 + 4 + 16 =
// 21. Middle with Alt and the left button held gives 2 + 8 + 32 = 42. Left alone gives 8.
TEST_F(TrayEventsTest, PressesReleasesAndMovesTellTheirButtonShiftStateAndPosition) {
  component_->SetEnabled(true);
  struct Case {
    os::TrayButton button;
    uint32_t modifiers;
    std::string down, up;
  };
  // Shift state members by bit: Shift 1, Alt 2, Ctrl 4, Left 8, Right 16, Middle 32; the
  // button pressed or released is in it too.
  const Case cases[] = {
      {os::TrayButton::kLeft, 0, "Down 0 s8 10 20", "Up 0 s8 10 20"},
      {os::TrayButton::kRight, os::kTrayShift | os::kTrayControl, "Down 1 s21 10 20", "Up 1 s21 10 20"},
      {os::TrayButton::kMiddle, os::kTrayAlt | os::kTrayLeftButton, "Down 2 s42 10 20", "Up 2 s42 10 20"},
  };
  for (const Case& c : cases) {
    seen_.clear();
    tray_.events.button_press(Pointer(c.button, c.modifiers));
    tray_.events.button_release(Pointer(c.button, c.modifiers));
    EXPECT_EQ(seen_, (std::vector<std::string>{c.down, c.up}));
  }
  seen_.clear();
  // Shift with the right button held gives 1 + 16 = 17. The kLeft button passed in is not added to
  // the set.
  tray_.events.motion(Pointer(os::TrayButton::kLeft, os::kTrayShift | os::kTrayRightButton, 3, 4));
  EXPECT_EQ(seen_, std::vector<std::string>{"Move s17 3 4"}) << "a move tells no button";
}

// A click the tray makes between a press and its release is reported after kDoubleClickMs. If the
// press is held past that time, the click is reported on release instead. A press and release
// without an activation give no click.
TEST_F(TrayEventsTest, AClickCountsOnceTheDoubleClickTimeHasPassedOrOnTheReleaseOfALongerPress) {
  component_->SetEnabled(true);
  const size_t before = scripts_->calls().size();
  const std::vector<std::string> one_click{"main:OnTrayIconClick()", "user:OnTrayIconClick()"};
  // The older tray tells the press, then the click it makes, then the release.
  tray_.events.button_press(Pointer(os::TrayButton::kLeft));
  tray_.events.activate(10, 20);
  tray_.events.button_release(Pointer(os::TrayButton::kLeft));
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs - 1);
  EXPECT_EQ(ScriptCallsSince(before), std::vector<std::string>{});
  app_.AdvanceTime(1);
  EXPECT_EQ(ScriptCallsSince(before), one_click);

  // Calls are counted from here so that the first click is not counted again.
  const size_t held = scripts_->calls().size();
  tray_.events.button_press(Pointer(os::TrayButton::kLeft));
  tray_.events.activate(10, 20);
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs * 3);
  // Three double-click times have passed, but the button is still down, so the click waits.
  EXPECT_EQ(ScriptCallsSince(held), std::vector<std::string>{}) << "still held";
  tray_.events.button_release(Pointer(os::TrayButton::kLeft));
  EXPECT_EQ(ScriptCallsSince(held), one_click);
  tray_.events.button_press(Pointer(os::TrayButton::kLeft));
  tray_.events.button_release(Pointer(os::TrayButton::kLeft));
  // This press and release had no activation between them, so waiting gives nothing new.
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs * 2);
  EXPECT_EQ(ScriptCallsSince(held), one_click) << "a press the tray made no click of counts no click";
}

// With popup_by_left_button set and a state notification sent, the item tells the tray it is a
// menu. This holds only while the icon is enabled and has a menu.
TEST_F(TrayEventsTest, OpeningTheMenuByTheLeftButtonMakesTheItemItsMenuWhileThereIsOneToOpen) {
  component_->SetEnabled(true);
  EXPECT_FALSE(tray_.item_is_menu);
  component_->tray.popup_by_left_button = true;
  component_->Notify(ui::Aspect::kState);
  EXPECT_TRUE(tray_.item_is_menu);
  // A tray that activates the item all the same (the older tray, on its left press) opens the
  // menu there, and the click still counts.
  const size_t before = scripts_->calls().size();
  tray_.events.activate(1, 1);
  // The activation opens the menu through the recorder, and the click still counts after the wait.
  EXPECT_EQ(popups_, 1);
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs * 2);
  EXPECT_EQ(ScriptCallsSince(before), (std::vector<std::string>{"main:OnTrayIconClick()", "user:OnTrayIconClick()"}));

  component_->SetEnabled(false);
  EXPECT_FALSE(tray_.item_is_menu) << "disabled: the tray's click opens nothing";
  component_->SetEnabled(true);
  EXPECT_TRUE(tray_.item_is_menu);
  // Removing the merged menu clears item_is_menu, so the tray's click activates the item again.
  window_->SetTrayIconMenu(nullptr);
  EXPECT_FALSE(tray_.item_is_menu) << "no menu: the click activates the item";
}

// On a double click, only the first enabled default item runs, and only for a menu that pops up by
// itself and is not opened by the left button. The double-click event is reported in every case.
TEST_F(TrayEventsTest, ADoubleClickRunsTheFirstDefaultItemOfAMenuThatPopsUpByItself) {
  component_->SetEnabled(true);
  ui::ComponentRegistry& registry = ui::ComponentRegistry::Default();
  std::vector<std::string> clicked;
  auto add = [&](const std::string& caption, bool is_default) {
    auto item = registry.Create("TMenuItem", &window_->FormComponent());
    item->SetCaption(caption);
    item->SetParent(menu_.get());
    item->default_item = is_default;
    item->SetEvent("OnClick", [&clicked, caption] { clicked.push_back(caption); });
    return item.get();
  };
  ui::Component* first_default = add("Show", true);
  // "Quit" is also a default item, but it never runs because "Show" comes first.
  add("Quit", true);
  struct Case {
    const char* name;
    bool auto_popup;
    bool by_left_button;
    bool default_enabled;
    std::vector<std::string> clicked;
  };
  const Case cases[] = {
      {"the first default item runs", true, false, true, {"Show"}},
      {"a menu that does not pop up by itself runs nothing", false, false, true, {}},
      {"a menu the left button opens runs nothing", true, true, true, {}},
      {"a disabled default item runs nothing", true, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clicked.clear();
    menu_->auto_popup = c.auto_popup;
    component_->tray.popup_by_left_button = c.by_left_button;
    // The notification makes the component apply the new popup_by_left_button value.
    component_->Notify(ui::Aspect::kState);
    first_default->SetEnabled(c.default_enabled);
    const size_t before = scripts_->calls().size();
    tray_.events.activate(1, 1);
    tray_.events.activate(1, 1);
    EXPECT_EQ(clicked, c.clicked);
    const std::vector<std::string> calls = ScriptCallsSince(before);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "main:OnTrayIconDblClick()"), calls.end())
        << "the double click is told first, whatever the menu";
    // Lets anything pending settle so it cannot carry over into the next case.
    app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs * 2);
  }
  menu_->auto_popup = false;
  // Once auto_popup is cleared, the icon offers the tray no entries at all.
  EXPECT_TRUE(icon_->MenuEntries().empty()) << "a menu that does not pop up by itself is not the tray's menu";
}

// Restoring from a minimize brings back the HTML dialog only when one exists. After Exit1Click and
// the pending work run, a restore brings back nothing.
TEST_F(MainWindowTest, RestoringTheWindowFromTheTaskBarBringsTheCurrentHtmlDialogBack) {
  Tfview& window = Create();
  window.Form().Show();
  form().UserMinimize();
  form().UserRestore();
  EXPECT_EQ(services_.ui.dialog_activations(), 0) << "no dialog: nothing to bring back";
  services_.ui.SetHasHtmlDialog(true);
  form().UserMinimize();
  form().UserRestore();
  EXPECT_EQ(services_.ui.dialog_activations(), 1);
  window.Exit1Click();
  // Runs the work queued by Exit1Click, so the window is fully closed before the last restore.
  app_.ProcessPendingWork();
  form().UserRestore();
  EXPECT_EQ(services_.ui.dialog_activations(), 1) << "a closed window restores nothing";
}

}  // namespace
}  // namespace kestrune::testing
