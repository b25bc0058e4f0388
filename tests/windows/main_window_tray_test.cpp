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
    window.spTrayIcon1.minimized_on_start = c.minimized_on_start;
    window.spTrayIcon1.tag = c.tag;
    window.spTrayIcon1.shown = c.tray_exists;
    const size_t calls_before = scripts_->calls().size();
    window.StartFirstDisplay();
    app_.AdvanceTime(20);
    EXPECT_EQ(form().IsVisible(), c.shown);
    EXPECT_EQ(window.spTrayIcon1.icon_visible, c.icon_visible);
    EXPECT_EQ(window.spTrayIcon1.enabled, c.enabled);
    EXPECT_NE(window.crm(), nullptr) << "the browser is created in the tray too";
    EXPECT_EQ(
        std::vector<std::string>(scripts_->calls().begin() + static_cast<long>(calls_before), scripts_->calls().end()),
        (std::vector<std::string>{"main:OnStartMainWindow()", "user:OnStartMainWindow()"}));
  }
}

TEST_F(MainWindowTest, TrayClicksRaiseTheirEventsAndADoubleClickBringsTheWindowBack) {
  Tfview& window = Create();
  window.spTrayIcon1.minimized_on_start = true;
  window.spTrayIcon1.shown = true;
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
  window.spTrayIcon1.icon_visible = true;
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

}  // namespace
}  // namespace kestrune::testing
