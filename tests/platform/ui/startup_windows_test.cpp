// The start-up windows' pieces every back end shares: decoding pictures and composing the
// splash with its bar; and the progress dialog and splash window of the GTK back end on a real
// X server (Xvfb in CI).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "platform/ui/gtk_ui.h"
#include "platform/ui/image.h"
#include "platform/ui/startup_windows.h"
#include "support/gtk_test_application.h"
#include "support/test_images.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;
using testing::EncodeTestBmp;
using testing::EncodeTestPng;
using testing::SetPixel;
using testing::SharedGtkApplication;
using testing::SolidImage;

// PixelAt values read as 0xRRGGBBAA, as the BMP case shows: colour 0x204060 comes back as
// 0x204060FF. The PNG pixel with alpha 0 must come back as 0xFF000000 exactly, so decoding keeps
// the colour bytes of transparent pixels and does not zero or premultiply them.
TEST(DecodeImageTest, PngKeepsItsAlphaAndBmpItsColours) {
  Image picture = SolidImage(3, 2, 0x11223344);
  SetPixel(picture, 2, 1, 0xFF000000);  // red, fully transparent
  std::optional<Image> png = DecodeImage(EncodeTestPng(picture));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 3);
  EXPECT_EQ(png->height, 2);
  EXPECT_EQ(png->PixelAt(0, 0), 0x11223344u);
  EXPECT_EQ(png->PixelAt(2, 1), 0xFF000000u);

  std::optional<Image> bmp = DecodeImage(EncodeTestBmp(5, 4, 0x204060));
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->width, 5);
  EXPECT_EQ(bmp->height, 4);
  EXPECT_EQ(bmp->PixelAt(4, 3), 0x204060FFu) << "a picture without alpha is opaque";
}

TEST(DecodeImageTest, RefusesWhatIsNoPictureOrTooLarge) {
  const std::string png = EncodeTestPng(SolidImage(4, 4, 0xFFFFFFFF));
  std::string wide_bmp = EncodeTestBmp(1, 1, 0);
  // Overwrites four header bytes at offset 18 so that the otherwise valid one-pixel BMP claims the
  // width the case name gives.
  wide_bmp.replace(18, 4, std::string("\x20\x4E\x00\x00", 4));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"unknown signature", "RIFF....WEBPVP8 "},
      {"svg text", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"png claiming 9000 by 9000", EncodeTestPng(SolidImage(1, 1, 0), 9000, 9000)},
      {"bmp claiming 20000 wide", wide_bmp},
      {"jpeg frame claiming 20000 wide",
       std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x01\x4E\x20\x03", 12) + std::string(64, '\0')},
  };
  // Every refusal must return no image and also leave a non-empty problem text.
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_FALSE(DecodeImage(c.bytes, &problem)) << c.name;
    EXPECT_FALSE(problem.empty()) << c.name;
  }
}

// From the expectations below: the bar takes rows 30 to 49 of the 50-row picture. Columns 0 and
// 101 are border in the look's third colour, so columns 1 to 100 are inner and one percent fills
// one column. At 40 percent, columns 1 to 40 get the first colour and column 41 onward the second.
TEST(ComposeSplashTest, TheBarCoversThePicturesBottomRowsFilledToThePercentage) {
  const Image picture = SolidImage(102, 50, 0x00000000);  // fully transparent
  const ProgressBarLook look{0x0000FF, 0x00FF00, 0xFF0000};
  struct Case {
    int percent;
    int filled;  // inner columns in the bar's colour
  } cases[] = {{-1, 0}, {0, 0}, {40, 40}, {100, 100}, {250, 100}};
  for (const auto& c : cases) {
    const Image shown = ComposeSplash(picture, look, c.percent);
    ASSERT_EQ(shown.width, 102);
    ASSERT_EQ(shown.height, 50) << "the window keeps the picture's size";
    // Row 29 is the last row above the bar, so it must still hold the transparent source pixel.
    EXPECT_EQ(shown.PixelAt(50, 29), 0u) << "above the bar the picture is untouched, " << c.percent;
    EXPECT_EQ(shown.PixelAt(0, 30), 0xFF0000FFu) << "border, " << c.percent;
    EXPECT_EQ(shown.PixelAt(101, 49), 0xFF0000FFu) << "border, " << c.percent;
    // At 0 percent no inner column is filled, and at 100 percent none is left empty, so each check
    // runs only when such a column exists.
    if (c.filled > 0) {
      EXPECT_EQ(shown.PixelAt(c.filled, 40), 0x0000FFFFu) << "last filled column, " << c.percent;
    }
    if (c.filled < 100) {
      EXPECT_EQ(shown.PixelAt(c.filled + 1, 40), 0x00FF00FFu) << "first empty column, " << c.percent;
    }
  }
}

// With no look the picture is returned unchanged. A bar taller than the picture covers it within
// its 8 rows, and an empty picture stays empty.
TEST(ComposeSplashTest, WithoutABarOrOnALowPictureNothingSpills) {
  const Image picture = SolidImage(10, 8, 0x80808080);
  EXPECT_EQ(ComposeSplash(picture, std::nullopt, 50).rgba, picture.rgba);
  const Image low = ComposeSplash(picture, ProgressBarLook{}, 50);
  EXPECT_EQ(low.height, 8) << "a picture lower than the bar is covered whole, never grown";
  // Only the alpha byte is checked: the bar made the top-left pixel opaque, where the source alpha
  // was 0x80.
  EXPECT_EQ(low.PixelAt(0, 0) & 0xFF, 0xFFu);
  EXPECT_TRUE(ComposeSplash(Image{}, ProgressBarLook{}, 50).Empty());
}

// Each offset is (screen - window) / 2 in integer arithmetic: (1280 - 243) / 2 = 518 and (1024 -
// 55) / 2 = 484. For a window wider than the screen, -3 / 2 gives -1 by truncation, where flooring
// would give -2.
TEST(CentredOnScreenTest, DivisionsTruncateTowardZero) {
  EXPECT_EQ(CentredOnScreen(243, 55, 1280, 1024), (Rect{518, 484, 243, 55}));
  EXPECT_EQ(CentredOnScreen(1283, 10, 1280, 1024), (Rect{-1, 507, 1283, 10}));
}

// The GTK back end.

struct Clicks : SplashEvents {
  // Counts the splash's callbacks so the test can wait on them through RunUntil.
  int shows = 0;
  int clicks = 0;
  void OnShow() override { ++shows; }
  void OnClick() override { ++clicks; }
};

TEST(GtkStartupWindowsTest, TheProgressDialogIsCentredAndFollowsItsBar) {
  REQUIRE_DISPLAY();
  Application& app = SharedGtkApplication();
  ProgressDialogOptions options;
  options.text = "Starting the publication";
  options.icon = SolidImage(32, 32, 0x3366CCFF);
  auto dialog = app.CreateProgressDialog(options);
  EXPECT_FALSE(dialog->IsVisible());
  dialog->Show();
  dialog->SetProgress(40);
  // 140 is above the range, so Progress() must read back 100.
  dialog->SetProgress(140);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  // Falls back to the first monitor when the display names no primary one.
  if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  GdkRectangle screen;
  gdk_monitor_get_geometry(monitor, &screen);
  // The X server places the window asynchronously; a loaded machine may take a while.
  app.RunUntil(
      [&] {
        const Rect b = dialog->Bounds();
        // Compares centres found with integer halving, so the tolerance of 2 pixels absorbs
        // truncation on odd sizes.
        return b.width > 0 && std::abs(b.x + b.width / 2 - (screen.x + screen.width / 2)) <= 2;
      },
      60s);
  // The RunUntil result is not asserted; if it timed out, the EXPECT_NEAR checks below report the
  // offset.
  EXPECT_TRUE(dialog->IsVisible());
  EXPECT_EQ(dialog->Text(), "Starting the publication");
  EXPECT_EQ(dialog->Progress(), 100);
  const Rect bounds = dialog->Bounds();
  EXPECT_NEAR(bounds.x + bounds.width / 2, screen.x + screen.width / 2, 2);
  EXPECT_NEAR(bounds.y + bounds.height / 2, screen.y + screen.height / 2, 2);
  dialog->Hide();
  EXPECT_FALSE(dialog->IsVisible());
}

TEST(GtkStartupWindowsTest, TheSplashTakesThePicturesSizeAndOnlyItsOpaquePixelsTakeClicks) {
  REQUIRE_DISPLAY();
  // Clicks are sent through the xdotool command, so the test is skipped when it cannot be found.
  if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool missing";
  Application& app = SharedGtkApplication();
  Clicks events;
  auto splash = app.CreateSplashWindow(events);
  // Left half opaque, right half fully transparent.
  Image picture = SolidImage(200, 100, 0x00000000);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) SetPixel(picture, x, y, 0xCC3300FF);
  splash->SetPicture(picture);
  splash->SetProgressBar(ProgressBarLook{});
  splash->SetProgress(30);
  splash->Show();
  // Waits for OnShow first; the size wait and the fixed 300 ms pump that follow only give the
  // window time to settle before its bounds are read.
  ASSERT_TRUE(app.RunUntil([&] { return events.shows > 0; }, 60s));
  app.RunUntil([&] { return splash->Bounds().width == 200 && splash->Bounds().height == 100; }, 60s);
  // The condition never holds, so this call just runs the event loop for 300 ms.
  app.RunUntil([] { return false; }, 300ms);
  const Rect bounds = splash->Bounds();
  EXPECT_EQ(bounds.width, 200);
  EXPECT_EQ(bounds.height, 100);

  auto click_at = [&](int x, int y) {
    const std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  };
  // The transparent half is clicked first, so that the single click counted later can only have
  // come from the opaque half.
  click_at(bounds.x + 150, bounds.y + 20);
  app.RunUntil([&] { return events.clicks > 0; }, 500ms);
  EXPECT_EQ(events.clicks, 0) << "a transparent pixel lets the click through";
  click_at(bounds.x + 50, bounds.y + 20);
  EXPECT_TRUE(app.RunUntil([&] { return events.clicks == 1; }, 60s));
  splash->Hide();
  EXPECT_FALSE(splash->IsVisible());
}

}  // namespace
}  // namespace kestrune::ui
