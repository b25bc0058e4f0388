// The tray icon with a real GTK window under Xvfb, on a private session bus: with the test's
// StatusNotifierWatcher the item registers, minimizing hides the window to the tray and the
// item's Activate (as the tray sends it on a click) or a raise (as a second instance asks)
// brings it back; without a watcher the older system tray is chosen, and with no tray manager
// to take the icon in, a minimized window is never hidden. Xvfb runs no window manager: the test
// minimizes the window as one would, by unmapping it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "platform/ui/gtk_ui.h"
#include "support/private_session_bus.h"
#include "windows/tray_icon.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 60s;

class MinimizeEvents final : public ui::WindowEvents {
 public:
  std::function<void()> minimized;
  void OnMinimize() override {
    if (minimized) minimized();
  }
};

GtkWidget* Toplevel(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(item->data));
    if (text && title == text) found = GTK_WIDGET(item->data);
  }
  g_list_free(windows);
  return found;
}

class TrayE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool missing";
    if (!bus_.started()) GTEST_SKIP() << "dbus-daemon is not available";
    app_ = ui::CreateGtkApplication();
  }

  void OpenWindow(const std::string& title) {
    title_ = title;
    window_ = app_->CreateWindow(events_, {title, 320, 200});
    window_->Show();
    ASSERT_TRUE(app_->RunUntil([&] { return Mapped(); }, kWait));
  }
  bool Mapped() {
    GtkWidget* widget = Toplevel(title_);
    return widget && gtk_widget_get_mapped(widget);
  }
  bool Iconified() {
    GtkWidget* widget = Toplevel(title_);
    GdkWindow* native = widget ? gtk_widget_get_window(widget) : nullptr;
    return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED);
  }
  // Unmaps the window from outside, as a window manager does to minimize it; the loop serves
  // meanwhile, and minimized() runs from it.
  void MinimizeAndWait(const std::function<bool()>& done) {
    std::thread xdotool([title = title_] {
      const std::string command =
          "timeout 10 xdotool search --sync --onlyvisible --name '^" + title + "$' windowunmap >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0);
    });
    EXPECT_TRUE(app_->RunUntil(done, kWait));
    xdotool.join();
  }

  PrivateBus bus_;
  std::unique_ptr<ui::Application> app_;
  MinimizeEvents events_;
  std::unique_ptr<ui::Window> window_;
  std::string title_;
};

TEST_F(TrayE2eTest, MinimizedToTheTrayTheWindowComesBackByTheIconsClickAndByARaise) {
  DesktopServices desktop(bus_.address(), true);
  ASSERT_TRUE(desktop.serving());
  OpenWindow("Tray window e2e");
  TNewTrayIcon icon(*app_, SessionTrayBackend("kestrune-e2e", bus_.address()));
  int minimized = 0;
  events_.minimized = [&] {
    ++minimized;
    icon.MinimizeMainForm(*window_);
  };

  MinimizeAndWait([&] { return !window_->IsVisible(); });
  EXPECT_EQ(minimized, 1);
  ASSERT_TRUE(icon.Shown());
  ASSERT_EQ(desktop.items().size(), 1u) << "the item registered with the watcher";

  // The tray's click.
  g_dbus_connection_call(desktop.connection(), desktop.items()[0].c_str(), "/StatusNotifierItem",
                         "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 5), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  EXPECT_TRUE(app_->RunUntil([&] { return window_->IsVisible() && Mapped(); }, kWait));
  EXPECT_FALSE(Iconified()) << "the window comes back as it was before it was minimized";

  // A second instance raises the window.
  MinimizeAndWait([&] { return !window_->IsVisible(); });
  EXPECT_EQ(minimized, 2);
  window_->BringToFront();
  EXPECT_TRUE(app_->RunUntil([&] { return window_->IsVisible() && Mapped(); }, kWait));
  EXPECT_FALSE(Iconified());
  window_.reset();
}

TEST_F(TrayE2eTest, WithoutAWatcherTheOlderTrayIsChosenAndWithoutItsManagerTheWindowIsNeverHidden) {
  DesktopServices desktop(bus_.address(), false);
  ASSERT_TRUE(desktop.serving());
  OpenWindow("No tray window e2e");
  TNewTrayIcon icon(*app_, SessionTrayBackend("kestrune-e2e", bus_.address()));
  bool hidden = true;
  events_.minimized = [&] { hidden = icon.MinimizeMainForm(*window_); };
  EXPECT_TRUE(icon.SetIconVisible(true)) << "the older tray's icon stands in";
  EXPECT_TRUE(desktop.items().empty());
  EXPECT_FALSE(icon.Shown()) << "no tray manager took the icon in";

  MinimizeAndWait([&] { return Iconified(); });
  EXPECT_FALSE(hidden);
  EXPECT_TRUE(window_->IsVisible()) << "the minimized window stays on the desktop, not in a tray that is not there";
  window_->BringToFront();
  EXPECT_TRUE(app_->RunUntil([&] { return Mapped() && !Iconified(); }, kWait));
  window_.reset();
}

}  // namespace
}  // namespace kestrune::testing
