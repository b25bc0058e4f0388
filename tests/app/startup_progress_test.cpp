// The start-up display on the fake UI: the dialog and its pause, the splash kinds (timed and
// loader), their closing by timer and click, the bar's values and look, and where the splash
// picture comes from.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/desktop_ui_hooks.h"
#include "app/startup_progress.h"
#include "support/package_fixture.h"
#include "support/platform/ui/fake_ui.h"
#include "support/pub_manager_test_access.h"
#include "support/test_images.h"

namespace kestrune {
namespace {

using testing::EncodeTestPng;
using testing::SolidImage;

// Stands in for the desktop: the fake application supplies the windows, and the pause callback
// only records its length instead of sleeping.
class StartupProgressTest : public ::testing::Test {
 protected:
  StartupProgressTest()
      : display_(app_, [this](std::chrono::milliseconds pause) { pauses_.push_back(pause.count()); }) {
    // The free functions SetStartupProgress and HideStartupProgress reach the splash and dialog
    // through this current display.
    SetCurrentStartupDisplay(&display_);
  }
  ~StartupProgressTest() override {
    // The global is cleared before the manager is destroyed, so it never points at a freed
    // manager.
    PubManager = nullptr;
    manager_.reset();
    SetCurrentStartupDisplay(nullptr);
  }

  // A manager whose settings hold the given general values and whose data folder holds a
  // width by height "splash.img".
  TZVPubManager& Manager(const std::vector<std::pair<std::string, std::string>>& general, int width = 40,
                         int height = 30) {
    // Each call replaces the previous manager and its settings.
    manager_ = std::make_unique<TZVPubManager>(fakes_.Make());
    for (const auto& [key, value] : general) PubManagerTestAccess::SetGeneralSetting(*manager_, key, value);
    // The trailing slash lets callers append file names directly, as DataFolder() + "splash.img"
    // does below.
    PubManagerTestAccess::DataFolder(*manager_) = (fakes_.scratch.path() / "Data").string() + "/";
    std::filesystem::create_directories(manager_->DataFolder());
    fakes_.scratch.Write("Data/splash.img", EncodeTestPng(SolidImage(width, height, 0x336699FF)));
    PubManager = manager_.get();
    return *manager_;
  }
  StartupSplash& start_splash() { return display_.splash(); }
  ui::FakeSplashWindow& Splash() {
    // Expects exactly one splash window; tests that create several use back() directly.
    EXPECT_EQ(app_.splash_windows().size(), 1u);
    return *app_.splash_windows().back();
  }

  ui::FakeApplication app_;
  std::vector<int64_t> pauses_;
  // Declared after app_ and pauses_, so both exist before the constructor hands them to display_.
  StartupDisplay display_;
  testing::FakeServices fakes_;
  std::unique_ptr<TZVPubManager> manager_;
};

TEST_F(StartupProgressTest, TheDialogFollowsTheProgressAndPausesOnlyAtTheEnd) {
  display_.ShowDialog("Starting");
  ui::FakeProgressDialog& dialog = *app_.progress_dialogs().at(0);
  EXPECT_TRUE(dialog.IsVisible());
  EXPECT_EQ(dialog.Text(), "Starting");
  for (int percent : {10, 40, 60, 100}) SetStartupProgress(percent);
  // Showing the dialog records 0 first, then each value passed in.
  EXPECT_EQ(dialog.progress_history(), (std::vector<int>{0, 10, 40, 60, 100}));
  // Only reaching 100 pauses, once, for 350 ms.
  EXPECT_EQ(pauses_, (std::vector<int64_t>{350}));

  display_.DestroyDialog();
  SetStartupProgress(100);
  EXPECT_EQ(pauses_.size(), 1u) << "without the dialog there is no pause";
}

TEST_F(StartupProgressTest, ATimedSplashHidesTheDialogAndClosesByItsTimer) {
  display_.ShowDialog("Starting");
  EXPECT_TRUE(start_splash().Closed()) << "closed until a splash exists";
  EXPECT_FALSE(start_splash().Timer().enabled);
  // Before any splash exists, the timer is off and set to 3000 ms.
  EXPECT_EQ(start_splash().Timer().interval_ms, 3000);
  TZVPubManager& manager = Manager({{"SplashTimer", "1000"}});
  start_splash().Create(manager);
  EXPECT_FALSE(app_.progress_dialogs().at(0)->IsVisible()) << "the splash hides the dialog";
  EXPECT_TRUE(start_splash().ProgressDialogHidden());
  ui::FakeSplashWindow& splash = Splash();
  EXPECT_TRUE(splash.IsVisible());
  EXPECT_EQ(splash.picture().width, 40);
  EXPECT_EQ(splash.Bounds(), ui::CentredOnScreen(40, 30, 1280, 1024));
  EXPECT_FALSE(splash.bar()) << "a timed splash has no bar";
  EXPECT_FALSE(start_splash().Closed());
  EXPECT_TRUE(start_splash().Timer().enabled);
  EXPECT_EQ(start_splash().Timer().interval_ms, 1000);

  // Still visible after 999 ms; the window closes at exactly 1000 ms.
  app_.AdvanceTime(999);
  EXPECT_TRUE(splash.IsVisible());
  app_.AdvanceTime(1);
  EXPECT_FALSE(splash.IsVisible());
  EXPECT_TRUE(start_splash().Closed());
  start_splash().Show(true);
  EXPECT_FALSE(splash.IsVisible()) << "a closed splash does not come back";
  start_splash().HideStartupProgress();
  // The dialog was already hidden when the splash came, so HideStartupProgress does not hide it a
  // second time.
  EXPECT_EQ(app_.progress_dialogs().at(0)->calls(), (std::vector<std::string>{"show", "hide"})) << "hidden once";
}

TEST_F(StartupProgressTest, AClickClosesATimedSplashUnlessSClickCloseIsOff) {
  struct Case {
    const char* click_close;  // nullptr: the default
    bool closes;
  } cases[] = {{nullptr, true}, {"True", true}, {"False", false}};
  for (const auto& c : cases) {
    // A fresh manager is made for each case, and each Create adds a new window, so the newest one
    // is taken.
    manager_.reset();
    std::vector<std::pair<std::string, std::string>> general;
    if (c.click_close) general.emplace_back("SClickClose", c.click_close);
    start_splash().Create(Manager(general));
    ui::FakeSplashWindow& splash = *app_.splash_windows().back();
    splash.Click();
    EXPECT_EQ(!splash.IsVisible(), c.closes) << (c.click_close ? c.click_close : "default");
    EXPECT_EQ(start_splash().Closed(), c.closes) << (c.click_close ? c.click_close : "default");
  }
}

TEST_F(StartupProgressTest, ALoaderSplashCarriesTheBarIgnoresClicksAndHidesAtTheEnd) {
  display_.ShowDialog("Starting");
  TZVPubManager& manager = Manager({{"SplashLoader", "True"}, {"SplashTimer", "500"}});
  xml::Node& progbarp = PubManagerTestAccess::GeneralNode(manager)->AppendElement("progbarp");
  progbarp.AppendElement("Color").SetValue("#00FF00");
  progbarp.AppendElement("BorderColor").SetValue("$0000FF");  // a form file's red
  progbarp.AppendElement("Smoothness").SetValue("3");
  // The settings are read again so that the splash sees the progbarp colours added above.
  PubManagerTestAccess::ReadSettingsAgain(manager);
  start_splash().Create(manager);
  ui::FakeSplashWindow& splash = Splash();
  ASSERT_TRUE(splash.bar());
  EXPECT_EQ(splash.bar()->bar, 0x00FF00u);
  // The $ form has blue and red swapped relative to #, so $0000FF gives 0xFF0000.
  EXPECT_EQ(splash.bar()->border, 0xFF0000u);
  // No background colour is given, so the default look's background is used.
  EXPECT_EQ(splash.bar()->background, ui::ProgressBarLook{}.background);
  EXPECT_EQ(splash.Progress(), 0) << "drawn empty first";
  // A loader splash leaves its timer off even though SplashTimer is set.
  EXPECT_FALSE(start_splash().Timer().enabled);

  SetStartupProgress(40);
  SetStartupProgress(85);
  EXPECT_EQ(splash.Progress(), 85);
  start_splash().FormShow();
  EXPECT_EQ(splash.Progress(), 85) << "a late show or activation keeps the bar where it is";
  // With a one-pixel border, the 38 inner columns at 85 percent fill 38*85/100 = 32 columns from
  // x=1, so x=32 is the last green column.
  EXPECT_EQ(splash.Shown().PixelAt(1 + 38 * 85 / 100 - 1, 20), 0x00FF00FFu) << "the bar over the bottom rows";
  // Five seconds is well past the 500 ms timer, yet the loader stays open.
  app_.AdvanceTime(5000);
  splash.Click();
  EXPECT_TRUE(splash.IsVisible()) << "a loader stays until the start is over";
  // A negative value draws the bar empty.
  start_splash().Draw(-1);
  EXPECT_EQ(splash.Progress(), 0);

  HideStartupProgress();
  EXPECT_FALSE(splash.IsVisible());
  EXPECT_FALSE(app_.progress_dialogs().at(0)->IsVisible()) << "hidden by the splash when it came";
}

TEST_F(StartupProgressTest, ThePackagesPictureUnlessTheDataFolderHasOne) {
  testing::TestPackage package;
  package.internal = {{"ecran.img", EncodeTestPng(SolidImage(8, 6, 0xFFFFFFFF))}};
  const std::string path = testing::WriteTestPublication(fakes_, package);
  struct Case {
    const char* name;
    std::string data_file;  // "" : none
    int width;
  } cases[] = {
      {"package only", "", 8},
      {"data folder first", EncodeTestPng(SolidImage(16, 4, 0xFF0000FF)), 16},
      {"damaged data-folder file is still taken", "not a picture", 0},
  };
  for (const auto& c : cases) {
    PubManager = nullptr;
    manager_ = std::make_unique<TZVPubManager>(fakes_.Make());
    manager_->OpenPackage(path);
    PubManager = manager_.get();
    std::filesystem::create_directories(manager_->DataFolder());
    // The previous case's data-folder picture is removed, so each case starts with only what it
    // writes.
    std::filesystem::remove(manager_->DataFolder() + "splash.img");
    if (!c.data_file.empty()) fakes_.scratch.Write("pub/Data/splash.img", c.data_file);
    start_splash().Create(*manager_);
    // A damaged data-folder file still wins over the package picture and gives width 0.
    EXPECT_EQ(app_.splash_windows().back()->picture().width, c.width) << c.name;
  }
}

// Lower rooms reach the splash only through the manager's hooks; on the desktop they lead to
// the current display's splash, for the current manager.
TEST_F(StartupProgressTest, TheDesktopHooksDriveTheDisplaysSplash) {
  display_.ShowDialog("Starting");
  Manager({{"SplashTimer", "1000"}});
  // The hooks are built from the fake application and act on the current display's splash for the
  // current manager.
  DesktopUiHooks hooks(app_);
  hooks.CreateSplash();
  ASSERT_TRUE(start_splash().HasWindow());
  ui::FakeSplashWindow& window = Splash();
  EXPECT_TRUE(window.IsVisible());
  hooks.ShowSplash(false);
  EXPECT_FALSE(window.IsVisible());
  // Hiding the splash stops its timer; showing it again starts the timer again.
  EXPECT_FALSE(start_splash().Timer().enabled) << "a hidden splash does not close by its timer";
  hooks.ShowSplash(true);
  EXPECT_TRUE(window.IsVisible());
  EXPECT_TRUE(start_splash().Timer().enabled);
  hooks.HideStartupProgress();
  EXPECT_TRUE(window.IsVisible()) << "a timed splash is not the progress display";
  // The dialog was hidden when the splash was created and is not hidden again.
  EXPECT_EQ(app_.progress_dialogs().at(0)->calls(), (std::vector<std::string>{"show", "hide"}));
  hooks.DestroySplash();
  EXPECT_FALSE(start_splash().HasWindow());
  // Progress after the splash is destroyed brings no window back.
  SetStartupProgress(50);
  hooks.ShowSplash(true);
  EXPECT_FALSE(start_splash().HasWindow()) << "nothing comes back once the publication closed";
}

TEST_F(StartupProgressTest, WithoutADesktopThereIsNoSplash) {
  // With no current display, every free function below does nothing: no window, no pause, and the
  // splash stays closed.
  SetCurrentStartupDisplay(nullptr);
  TZVPubManager& manager = Manager({});
  CreateStartupSplash(manager);
  SetStartupProgress(50);
  ShowStartupSplash(true);
  HideStartupProgress();
  DestroyStartupSplash();
  EXPECT_TRUE(app_.splash_windows().empty());
  EXPECT_FALSE(start_splash().HasWindow());
  EXPECT_TRUE(start_splash().Closed());
  SetStartupProgress(100);
  EXPECT_TRUE(pauses_.empty());
}

}  // namespace
}  // namespace kestrune
