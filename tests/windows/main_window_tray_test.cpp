// The tray icon's part in the first display, and its click events.
#include "windows/main_window_fixture.h"
#include "windows/tray_icon.h"

namespace kestrune::testing {
namespace {

TEST_F(MainWindowTest, TheFirstDisplayKeepsTheWindowInTheTrayOrRestoresItAsTheTrayFlagsSay) {
  struct Case {
    const char* name;
    bool minimized_on_start;
    int tag;
    bool shown, icon_visible, enabled;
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
    window_.reset();
    Tfview& window = Create();
    window.spTrayIcon1().minimized_on_start = c.minimized_on_start;
    window.spTrayIcon1().tag = c.tag;
    window.spTrayIcon1().shown = c.tray_exists;
    const size_t calls_before = scripts_->calls().size();
    window.StartFirstDisplay();
    app_.AdvanceTime(20);
    EXPECT_EQ(form().IsVisible(), c.shown);
    EXPECT_EQ(window.spTrayIcon1().icon_visible, c.icon_visible);
    EXPECT_EQ(window.spTrayIcon1().enabled, c.enabled);
    EXPECT_NE(window.crm(), nullptr) << "the browser is created in the tray too";
    EXPECT_EQ(
        std::vector<std::string>(scripts_->calls().begin() + static_cast<long>(calls_before), scripts_->calls().end()),
        (std::vector<std::string>{"main:OnStartMainWindow()", "user:OnStartMainWindow()"}));
  }
}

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
  EXPECT_EQ(form().calls().back(), "front");
}

// A tray of the test: the item and the balloons record what they are told and give the test
// the desktop's calls.
struct FakeTray {
  struct Item final : os::StatusNotifierItem {
    FakeTray* tray;
    explicit Item(FakeTray* owner) : tray(owner) {}
    std::string BusName() const override { return "org.kde.StatusNotifierItem-1-1"; }
    void SetTitle(const std::string&) override {}
    void SetTooltip(const std::string& text) override { tray->tooltip = text; }
    void SetIcon(const os::TrayImage& image) override { tray->icon_width = image.width; }
    void SetVisible(bool visible) override { tray->visible = visible; }
    void MenuChanged() override { ++tray->menu_changes; }
  };
  struct Balloons final : os::BalloonNotifier {
    FakeTray* tray;
    explicit Balloons(FakeTray* owner) : tray(owner) {}
    bool Show(const std::string& title, const std::string& text, os::BalloonIcon) override {
      tray->balloons.push_back(title + "|" + text);
      return true;
    }
    void Hide() override {}
  };
  bool exists = true;
  os::TrayItemEvents events;
  std::function<void()> balloon_clicked;
  std::string tooltip;
  int icon_width = 0;
  bool visible = false;
  int menu_changes = 0;
  std::vector<std::string> balloons;
  TrayBackend Backend() {
    TrayBackend backend;
    backend.register_item = [this](os::TrayItemEvents given) -> std::unique_ptr<os::StatusNotifierItem> {
      if (!exists) return nullptr;
      events = std::move(given);
      return std::make_unique<Item>(this);
    };
    backend.connect_balloons = [this](std::function<void()> clicked) -> std::unique_ptr<os::BalloonNotifier> {
      balloon_clicked = std::move(clicked);
      return std::make_unique<Balloons>(this);
    };
    return backend;
  }
};

TEST_F(MainWindowTest, TrayActivationsAreToldApartByTheDoubleClickTimeAndBalloonClicksArrive) {
  FakeTray tray;
  TNewTrayIcon icon(app_, tray.Backend());
  Tfview& window = Create();
  window.spTrayIcon1().icon_visible = true;
  window.AttachTrayIcon(&icon);
  ASSERT_TRUE(icon.Shown());
  EXPECT_TRUE(tray.visible);
  icon.SetHint(std::string(200, 'h'));
  EXPECT_EQ(tray.tooltip, std::string(127, 'h'));

  const size_t before = scripts_->calls().size();
  tray.events.activate(1, 1);
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs - 1);
  EXPECT_EQ(scripts_->calls().size(), before) << "a click waits for a possible second";
  app_.AdvanceTime(1);
  tray.events.activate(1, 1);
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs / 2);
  tray.events.activate(1, 1);
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs * 2);
  EXPECT_TRUE(icon.ShowBalloonHint(std::string(70, 't'), "text", os::BalloonIcon::kInfo));
  EXPECT_EQ(tray.balloons, std::vector<std::string>{std::string(63, 't') + "|text"});
  tray.balloon_clicked();
  EXPECT_EQ(std::vector<std::string>(scripts_->calls().begin() + static_cast<long>(before), scripts_->calls().end()),
            (std::vector<std::string>{"main:OnTrayIconClick()", "user:OnTrayIconClick()", "main:OnTrayIconDblClick()",
                                      "user:OnTrayIconDblClick()", "main:RestoreWindowFromTray()",
                                      "main:OnTrayBalloonHintClick()", "user:OnTrayBalloonHintClick()"}));
  window.AttachTrayIcon(nullptr);
}

TEST_F(MainWindowTest, HidingToTheTrayNeedsATrayAndTheIconBringsTheWindowBack) {
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "tray" : "no tray");
    FakeTray tray;
    tray.exists = exists;
    TNewTrayIcon icon(app_, tray.Backend());
    window_.reset();
    Tfview& window = Create();
    window.Form().Show();
    EXPECT_EQ(icon.SetIconVisible(true), exists);
    window.AttachTrayIcon(&icon);
    EXPECT_EQ(icon.HideMainForm(window.Form()), exists);
    EXPECT_EQ(form().IsVisible(), !exists) << "never hidden to a tray that does not exist";
    if (exists) {
      tray.events.activate(0, 0);
      tray.events.activate(0, 0);
      EXPECT_TRUE(form().IsVisible());
    }
    window.AttachTrayIcon(nullptr);
  }
}

// The menu as "label(children)", "-" a separator, "!" disabled, "~" hidden, "#id" before each.
std::string MenuText(const std::vector<os::TrayMenuEntry>& entries) {
  std::string text;
  for (const os::TrayMenuEntry& e : entries) {
    if (!text.empty()) text += ",";
    text +=
        "#" + std::to_string(e.id) + (e.separator ? "-" : e.label) + (e.enabled ? "" : "!") + (e.visible ? "" : "~");
    if (!e.children.empty()) text += "(" + MenuText(e.children) + ")";
  }
  return text;
}

TEST_F(MainWindowTest, TheTrayMenuIsTheMergedPopupMenuAndItsEntriesRunTheirRoutines) {
  FakeTray tray;
  TNewTrayIcon icon(app_, tray.Backend());
  Tfview& window = Create();
  ui::ComponentRegistry& registry = ui::ComponentRegistry::Default();
  ui::Component& form_component = window.FormComponent();
  auto menu = registry.Create("TPopupMenu", &form_component);
  std::vector<std::string> clicked;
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
  window.AttachTrayIcon(&icon);
  ASSERT_TRUE(tray.events.menu);
  const std::vector<os::TrayMenuEntry> entries = tray.events.menu();
  EXPECT_EQ(MenuText(entries), "#1_Open,#2-,#3More(#4snake__case,#5Off!),#6Save & _Quit~");
  entries[2].children[0].clicked();
  entries[0].clicked();
  EXPECT_EQ(clicked, (std::vector<std::string>{"snake_case", "&Open"}));

  // A menu merged later is told to the tray; a freed one leaves the tray's menu empty.
  const int changes = tray.menu_changes;
  auto other = registry.Create("TPopupMenu", &form_component);
  add(other.get(), "Other");
  window.SetTrayIconMenu(other.get());
  EXPECT_GT(tray.menu_changes, changes);
  EXPECT_EQ(MenuText(tray.events.menu()), "#1Other");
  other->Free();
  EXPECT_EQ(MenuText(tray.events.menu()), "");
  entries[0].clicked();
  EXPECT_EQ(clicked.size(), 3u) << "an entry of the first menu still runs while its item lives";
  window.AttachTrayIcon(nullptr);
}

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
      EXPECT_FALSE(icon.HoldsHiddenWindow());
      app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs);
      EXPECT_EQ(
          std::vector<std::string>(scripts_->calls().begin() + static_cast<long>(before), scripts_->calls().end()),
          (std::vector<std::string>{"main:OnTrayIconClick()", "user:OnTrayIconClick()"}));
    }
    window.AttachTrayIcon(nullptr);
  }
}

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
  app_.ProcessPendingWork();
  form().UserRestore();
  EXPECT_EQ(services_.ui.dialog_activations(), 1) << "a closed window restores nothing";
}

}  // namespace
}  // namespace kestrune::testing
