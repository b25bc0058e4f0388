// The tray icon's part in the first display, and its click events.
#include "windows/main_window_fixture.h"

namespace kestrune::testing {
namespace {

TEST_F(MainWindowTest, TheFirstDisplayKeepsTheWindowInTheTrayOrRestoresItAsTheTrayFlagsSay) {
  struct Case {
    const char* name;
    bool minimized_on_start;
    int tag;
    bool shown, icon_visible, enabled;
  };
  const Case cases[] = {
      {"no tray", false, 0, true, false, false},
      {"start in the tray", true, 0, false, true, false},
      {"restore from the tray", false, 1, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_.reset();
    Tfview& window = Create();
    window.spTrayIcon1.minimized_on_start = c.minimized_on_start;
    window.spTrayIcon1.tag = c.tag;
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

}  // namespace
}  // namespace kestrune::testing
