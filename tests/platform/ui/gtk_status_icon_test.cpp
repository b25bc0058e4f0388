// The older system tray's icon on a real display (Xvfb in CI): a tray manager of the test's own
// (a window that owns the tray selection and embeds each icon that asks to dock in a socket, on
// a display connection of its own, as another program's would be) takes the icon in, and
// xdotool's presses, releases and moves on it reach the icon's events with the button, the keys
// and buttons held and the screen position.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui/gtk_ui.h"
#include "platform/ui/status_icon.h"
#include "support/gtk_test_application.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;
using testing::SharedGtkApplication;

// The system-tray protocol's manager side, as far as docking goes. Its own connection to the
// display makes the icon's window a foreign one to its socket: embedded over the protocol, not
// handed over inside the process.
class TestTrayManager {
 public:
  TestTrayManager() : display_(gdk_display_open(gdk_display_get_name(gdk_display_get_default()))) {
    if (!display_) return;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_screen(GTK_WINDOW(window_), gdk_display_get_default_screen(display_));
    gtk_window_set_title(GTK_WINDOW(window_), "Test tray manager");
    gtk_window_move(GTK_WINDOW(window_), 120, 120);
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);
    GdkWindow* native = gtk_widget_get_window(window_);
    GdkDisplay* display = gdk_window_get_display(native);
    const int screen = gdk_x11_screen_get_screen_number(gdk_window_get_screen(native));
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    owned_ = gdk_selection_owner_set_for_display(display, native, gdk_atom_intern(selection.c_str(), FALSE),
                                                 GDK_CURRENT_TIME, TRUE);
    opcode_ = gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_OPCODE");
    gdk_window_add_filter(native, &TestTrayManager::Filter, this);
    gdk_display_sync(display);
  }
  ~TestTrayManager() {
    if (!display_) return;
    gdk_window_remove_filter(gtk_widget_get_window(window_), &TestTrayManager::Filter, this);
    gtk_widget_destroy(window_);
    // The connection stays open: closing a second display makes GTK warn about handlers of
    // the windows it had, and the test program ends soon after.
  }
  bool owned() const { return owned_; }
  GtkWidget* socket() const { return socket_; }

  // The middle of the docked icon on the screen.
  bool IconCentre(int* x, int* y) const {
    if (!socket_ || !gtk_widget_get_realized(socket_)) return false;
    GtkAllocation allocation;
    gtk_widget_get_allocation(socket_, &allocation);
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window_), &origin_x, &origin_y);
    *x = origin_x + allocation.x + allocation.width / 2;
    *y = origin_y + allocation.y + allocation.height / 2;
    return allocation.width > 1 && allocation.height > 1;
  }

 private:
  static GdkFilterReturn Filter(GdkXEvent* native_event, GdkEvent*, gpointer data) {
    auto* self = static_cast<TestTrayManager*>(data);
    const auto* event = static_cast<XEvent*>(native_event);
    constexpr long kRequestDock = 0;
    if (event->type != ClientMessage || event->xclient.message_type != self->opcode_ ||
        event->xclient.data.l[1] != kRequestDock)
      return GDK_FILTER_CONTINUE;
    // An icon whose window is made again asks again: the socket kept takes the new window.
    if (!self->socket_) {
      self->socket_ = gtk_socket_new();
      g_signal_connect(self->socket_, "plug-removed", G_CALLBACK(+[](GtkSocket*) -> gboolean { return TRUE; }),
                       nullptr);
      gtk_widget_set_size_request(self->socket_, 32, 32);
      gtk_box_pack_start(GTK_BOX(self->box_), self->socket_, FALSE, FALSE, 0);
      gtk_widget_show(self->socket_);
    }
    gtk_socket_add_id(GTK_SOCKET(self->socket_), static_cast<::Window>(event->xclient.data.l[2]));
    return GDK_FILTER_REMOVE;
  }

  GdkDisplay* display_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* socket_ = nullptr;
  Atom opcode_ = 0;
  bool owned_ = false;
};

// "press 1 shift 130,140": the button (0 for a move), the keys and buttons held, the position.
std::string Text(const char* kind, const StatusIconPointer& p) {
  std::string text = std::string(kind) + " " + std::to_string(p.button);
  if (p.shift) text += " shift";
  if (p.control) text += " control";
  if (p.left_held) text += " left-held";
  if (p.right_held) text += " right-held";
  return text + " " + std::to_string(p.x) + "," + std::to_string(p.y);
}

TEST(GtkStatusIconTest, ATrayManagerTakesTheIconInAndItsPressesReleasesAndMovesAreTold) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
  if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool missing";
  Application& app = SharedGtkApplication();
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "the older tray is X11's";
  TestTrayManager tray;
  ASSERT_TRUE(tray.owned());

  std::vector<std::string> seen;
  int activations = 0, menus = 0;
  StatusIconEvents events;
  events.activate = [&] { ++activations; };
  events.popup_menu = [&](int, int) { ++menus; };
  events.button_press = [&](const StatusIconPointer& p) { seen.push_back(Text("press", p)); };
  events.button_release = [&](const StatusIconPointer& p) { seen.push_back(Text("release", p)); };
  events.motion = [&](const StatusIconPointer& p) { seen.push_back(Text("move", p)); };
  std::unique_ptr<StatusIcon> icon = CreateXEmbedStatusIcon(std::move(events));
  ASSERT_NE(icon, nullptr);
  icon->SetImage(Image{16, 16, std::vector<uint8_t>(16 * 16 * 4, 0xC0)});
  EXPECT_FALSE(icon->Embedded());
  icon->SetVisible(true);
  int x = 0, y = 0;
  ASSERT_TRUE(app.RunUntil([&] { return icon->Embedded() && tray.IconCentre(&x, &y); }, 60s))
      << "the test's tray never took the icon in";
  const std::string at = std::to_string(x) + "," + std::to_string(y);

  // A left click, then a right click with Shift held, then a move one pixel on.
  const std::string commands = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                               " click 1 keydown shift click 3 keyup shift mousemove " + std::to_string(x + 1) + " " +
                               std::to_string(y + 1);
  ASSERT_EQ(std::system(commands.c_str()), 0);
  const std::string moved_to = std::to_string(x + 1) + "," + std::to_string(y + 1);
  ASSERT_TRUE(app.RunUntil([&] { return !seen.empty() && seen.back() == "move 0 " + moved_to; }, 60s))
      << ::testing::PrintToString(seen);
  // Moving onto the icon may have come first.
  while (!seen.empty() && seen.front().starts_with("move")) seen.erase(seen.begin());
  EXPECT_EQ(seen, (std::vector<std::string>{"press 1 " + at, "release 1 left-held " + at, "press 3 shift " + at,
                                            "release 3 shift right-held " + at, "move 0 " + moved_to}));
  EXPECT_EQ(activations, 1) << "the icon's own click still comes";
  EXPECT_EQ(menus, 1) << "and its menu request";
}

}  // namespace
}  // namespace kestrune::ui
