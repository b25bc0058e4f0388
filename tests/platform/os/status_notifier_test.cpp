// The tray item and the clickable balloons on a private session bus, against a small
// StatusNotifierWatcher and notification service of the test's own.
#include "platform/os/desktop/status_notifier.h"

#include "support/private_session_bus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrune::os {
namespace {

using kestrune::testing::DesktopServices;
using kestrune::testing::PrivateBus;
using kestrune::testing::Pump;

// Makes a blocking Properties.Get on /StatusNotifierItem with a 2000 ms timeout and unwraps the
// (v) reply. It returns nullptr on any failure, and the caller owns the returned value and must
// unref it.
GVariant* GetProperty(GDBusConnection* connection, const std::string& bus_name, const char* property) {
  GVariant* reply = g_dbus_connection_call_sync(connection, bus_name.c_str(), "/StatusNotifierItem",
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

TEST(StatusNotifierTest, TheItemRegistersWithTheWatcherShowsItsTooltipAndReportsActivate) {
  SKIP_UNDER_THREAD_SANITIZER();
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  // True serves the test's watcher; the false form in the watcher-less test makes registration
  // fail.
  DesktopServices desktop(bus.address(), true);
  ASSERT_TRUE(desktop.serving());
  std::vector<std::pair<int, int>> activations;
  TrayItemEvents events;
  events.activate = [&](int x, int y) { activations.emplace_back(x, y); };
  auto item = RegisterStatusNotifierItem("kestrune-test", events, bus.address());
  ASSERT_NE(item, nullptr);
  // After registering, the watcher lists exactly this item's bus name and nothing else.
  EXPECT_EQ(desktop.items(), std::vector<std::string>{item->BusName()});
  item->SetTooltip("Publication tooltip");
  // A 2×1 image with four bytes per pixel; IconPixmap is later expected to hold one entry.
  item->SetIcon(TrayImage{2, 1, {255, 1, 2, 3, 255, 4, 5, 6}});

  // The tray reads the properties from its own thread; the item answers from this one's loop.
  std::thread reader([&] {
    // These calls block, so they run on their own thread while Pump on the main thread lets the
    // item answer; made from the main thread, they would only time out.
    GVariant* tooltip = GetProperty(desktop.connection(), item->BusName(), "ToolTip");
    GVariant* pixmap = GetProperty(desktop.connection(), item->BusName(), "IconPixmap");
    ASSERT_NE(tooltip, nullptr);
    const gchar* text = nullptr;
    // The tooltip is (icon name, pixmaps, title, description); only the fourth field is read here.
    g_variant_get(tooltip, "(&sa(iiay)&s&s)", nullptr, nullptr, nullptr, &text);
    EXPECT_STREQ(text, "Publication tooltip");
    ASSERT_NE(pixmap, nullptr);
    EXPECT_EQ(g_variant_n_children(pixmap), 1u);
    g_variant_unref(tooltip);
    g_variant_unref(pixmap);
    // A call with no reply callback; the only effect checked is the activation it causes.
    g_dbus_connection_call(desktop.connection(), item->BusName().c_str(), "/StatusNotifierItem",
                           "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 20), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  });
  // Pump runs this thread's loop, where the item receives Activate and calls the activate handler.
  EXPECT_TRUE(Pump([&] { return !activations.empty(); }));
  reader.join();
  EXPECT_EQ(activations, (std::vector<std::pair<int, int>>{{10, 20}}));
}

// The layout as "label[flags](children)" with "-" for a separator, "!" disabled, "~" hidden.
std::string LayoutText(GVariant* layout) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariantIter* children = nullptr;
  // The id is read but unused; properties and the children iterator are owned here and freed at
  // the end.
  g_variant_get(layout, "(i@a{sv}av)", &id, &properties, &children);
  std::string text;
  const gchar* label = nullptr;
  const gchar* type = nullptr;
  gboolean enabled = TRUE, visible = TRUE;
  // The separator mark is added before any label, so entry 2, whose label is empty, prints as just
  // "-".
  if (g_variant_lookup(properties, "type", "&s", &type) && g_strcmp0(type, "separator") == 0) text += "-";
  if (g_variant_lookup(properties, "label", "&s", &label)) text += label;
  g_variant_lookup(properties, "enabled", "b", &enabled);
  g_variant_lookup(properties, "visible", "b", &visible);
  if (!enabled) text += "!";
  if (!visible) text += "~";
  const gchar* display = nullptr;
  // A children-display property marks a submenu even when its children were not sent, so at depth
  // 1 More prints as "More()".
  const bool submenu = g_variant_lookup(properties, "children-display", "&s", &display);
  GVariant* child = nullptr;
  std::string inner;
  while (g_variant_iter_next(children, "v", &child)) {
    // Children are printed recursively and joined by commas, for example "Inner" and "Off!" give
    // "More(Inner,Off!)".
    inner += (inner.empty() ? "" : ",") + LayoutText(child);
    g_variant_unref(child);
  }
  if (submenu || !inner.empty()) text += "(" + inner + ")";
  g_variant_iter_free(children);
  g_variant_unref(properties);
  return text;
}

// Makes a blocking dbusmenu call on /MenuBar with no reply type check. On failure it returns null
// and, when error_text is given, copies the error message; the caller unrefs a non-null reply.
GVariant* MenuCall(GDBusConnection* connection, const std::string& bus_name, const char* method, GVariant* parameters,
                   std::string* error_text = nullptr) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, bus_name.c_str(), "/MenuBar", "com.canonical.dbusmenu", method,
                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (error) {
    if (error_text) *error_text = error->message;
    g_error_free(error);
  }
  return reply;
}

TEST(StatusNotifierTest, TheMenuIsExportedForTheTrayAndAClickRunsTheEntrysRoutine) {
  SKIP_UNDER_THREAD_SANITIZER();
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  DesktopServices desktop(bus.address(), true);
  ASSERT_TRUE(desktop.serving());
  std::vector<std::string> clicked;
  std::string open_label = "_Open";
  auto entry = [&](int32_t id, std::string label) {
    TrayMenuEntry e;
    e.id = id;
    e.label = std::move(label);
    // The id is captured by value, so each entry records its own id when clicked.
    e.clicked = [&clicked, id] { clicked.push_back(std::to_string(id)); };
    return e;
  };
  TrayItemEvents events;
  // The menu is rebuilt from this builder, and open_label is captured by reference, so changing it
  // later alters what the next opening shows.
  events.menu = [&] {
    std::vector<TrayMenuEntry> menu;
    menu.push_back(entry(1, open_label));
    TrayMenuEntry separator = entry(2, "");
    separator.separator = true;
    menu.push_back(separator);
    TrayMenuEntry more = entry(3, "More");
    more.children.push_back(entry(4, "Inner"));
    TrayMenuEntry off = entry(5, "Off");
    off.enabled = false;
    more.children.push_back(off);
    menu.push_back(more);
    TrayMenuEntry hidden = entry(6, "Hidden");
    hidden.visible = false;
    menu.push_back(hidden);
    menu.push_back(entry(1, "Same id twice"));  // never shown: its id is taken
    // Absent from every expected layout, so an entry with id 0 is left out.
    menu.push_back(entry(0, "No id"));
    return menu;
  };
  auto item = RegisterStatusNotifierItem("kestrune-test", events, bus.address());
  ASSERT_NE(item, nullptr);

  // Written only by the tray thread and read after join, so the fields need no locking.
  struct Seen {
    std::string menu_path, layout, one_level, inner, group, unknown_error, property;
    uint32_t revision = 0, revision_after = 0;
    bool need_update = false;
  };
  Seen seen;
  std::atomic<bool> done{false};
  std::thread tray([&] {
    GDBusConnection* c = desktop.connection();
    const std::string name = item->BusName();
    if (GVariant* path = GetProperty(c, name, "Menu")) {
      seen.menu_path = g_variant_get_string(path, nullptr);
      g_variant_unref(path);
    }
    auto layout = [&](gint32 parent, gint32 depth, uint32_t* revision) {
      std::string text;
      // A null "as" builds an empty property list, and the replies then still carry labels, types
      // and flags.
      if (GVariant* reply = MenuCall(c, name, "GetLayout", g_variant_new("(iias)", parent, depth, nullptr))) {
        GVariant* tree = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", revision, &tree);
        text = LayoutText(tree);
        g_variant_unref(tree);
        g_variant_unref(reply);
      }
      return text;
    };
    // Parent 0 with depth -1 asks for the whole tree; the revision is kept to compare after the
    // menu changes.
    seen.layout = layout(0, -1, &seen.revision);
    uint32_t ignored = 0;
    seen.one_level = layout(0, 1, &ignored);
    // Asking from parent 3 returns the subtree rooted at More, with its own label.
    seen.inner = layout(3, -1, &ignored);
    // Id 99 names no entry and is expected to be missing from the reply.
    const gint32 ids[] = {4, 99};
    const gchar* names[] = {"label", nullptr};
    if (GVariant* reply =
            MenuCall(c, name, "GetGroupProperties",
                     g_variant_new("(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 2, sizeof(gint32)),
                                   names))) {
      gchar* printed = g_variant_print(reply, FALSE);
      seen.group = printed;
      g_free(printed);
      g_variant_unref(reply);
    }
    if (GVariant* reply = MenuCall(c, name, "GetProperty", g_variant_new("(is)", 1, "label"))) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      seen.property = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    // Only 4 and 1 are expected to run, in that order: 5 is disabled and 2 is a separator.
    for (gint32 id : {4, 5, 2, 1}) {
      if (GVariant* reply =
              MenuCall(c, name, "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)))
        g_variant_unref(reply);
    }
    // Id 77 is not in the menu; the call must fail with an error that names it.
    GVariant* refused = MenuCall(c, name, "Event", g_variant_new("(isvu)", 77, "clicked", g_variant_new_int32(0), 0u),
                                 &seen.unknown_error);
    if (refused) g_variant_unref(refused);
    done = true;
  });
  EXPECT_TRUE(Pump([&] { return done.load(); }));
  tray.join();
  EXPECT_EQ(seen.menu_path, "/MenuBar");
  EXPECT_EQ(seen.layout, "(_Open,-,More(Inner,Off!),Hidden~)");
  EXPECT_EQ(seen.one_level, "(_Open,-,More(),Hidden~)") << "a submenu not sent is still marked as one";
  EXPECT_EQ(seen.inner, "More(Inner,Off!)");
  EXPECT_EQ(seen.group, "([(4, {'label': <'Inner'>})],)") << "an unknown id is left out";
  EXPECT_EQ(seen.property, "_Open");
  EXPECT_EQ(clicked, (std::vector<std::string>{"4", "1"})) << "a disabled entry and a separator run nothing";
  EXPECT_NE(seen.unknown_error.find("no entry 77"), std::string::npos) << seen.unknown_error;

  // A changed menu is seen on the next opening, with a new revision.
  open_label = "_Show";
  done = false;
  std::thread reopen([&] {
    // AboutToShow on the root must report that an update is needed, and the next GetLayout must
    // carry a higher revision than the first.
    if (GVariant* reply = MenuCall(desktop.connection(), item->BusName(), "AboutToShow", g_variant_new("(i)", 0))) {
      gboolean update = FALSE;
      g_variant_get(reply, "(b)", &update);
      seen.need_update = update;
      g_variant_unref(reply);
    }
    if (GVariant* reply =
            MenuCall(desktop.connection(), item->BusName(), "GetLayout", g_variant_new("(iias)", 0, 1, nullptr))) {
      // Passing nullptr for the tree skips it; only the revision is wanted.
      g_variant_get(reply, "(u@(ia{sv}av))", &seen.revision_after, nullptr);
      g_variant_unref(reply);
    }
    done = true;
  });
  EXPECT_TRUE(Pump([&] { return done.load(); }));
  reopen.join();
  EXPECT_TRUE(seen.need_update);
  EXPECT_GT(seen.revision_after, seen.revision);
}

// A tray opens the menu of an item that stands for it on the primary click too; the property
// changes while the item lives, and the change is signalled for the tray to read it again.
TEST(StatusNotifierTest, AnItemThatIsItsMenuSaysSoAndSignalsTheChange) {
  SKIP_UNDER_THREAD_SANITIZER();
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  DesktopServices desktop(bus.address(), true);
  ASSERT_TRUE(desktop.serving());
  auto item = RegisterStatusNotifierItem("kestrune-test", {}, bus.address());
  ASSERT_NE(item, nullptr);

  // The changes as the tray hears them, on this thread's loop.
  std::vector<std::string> heard;
  // Any signal other than PropertiesChanged is recorded by name. PropertiesChanged counts only
  // when its changed-properties dictionary, child 1 of (sa{sv}as), holds ItemIsMenu.
  auto on_signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                      GVariant* parameters, gpointer data) {
    auto* out = static_cast<std::vector<std::string>*>(data);
    if (g_strcmp0(signal, "PropertiesChanged") != 0) {
      out->push_back(signal);
      return;
    }
    gboolean value = FALSE;
    g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
    if (g_variant_lookup(changed, "ItemIsMenu", "b", &value))
      out->push_back(value ? "ItemIsMenu=true" : "ItemIsMenu=false");
  };
  // Matches every sender and interface on /StatusNotifierItem. The callback runs when this
  // thread's loop is pumped and writes into heard, so it is removed before heard goes away.
  const guint subscription =
      g_dbus_connection_signal_subscribe(desktop.connection(), nullptr, nullptr, nullptr, "/StatusNotifierItem",
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &heard, nullptr);

  // Each reading from the tray's own thread while this loop answers.
  auto read = [&] {
    // -1 means not yet read, -2 means the Get failed, and 0 or 1 is the value read.
    std::atomic<int> value{-1};
    std::thread tray([&] {
      if (GVariant* v = GetProperty(desktop.connection(), item->BusName(), "ItemIsMenu")) {
        value = g_variant_get_boolean(v) ? 1 : 0;
        g_variant_unref(v);
      } else {
        value = -2;
      }
    });
    EXPECT_TRUE(Pump([&] { return value.load() != -1; }));
    tray.join();
    return value.load();
  };
  EXPECT_EQ(read(), 0) << "a fresh item is activated by the primary click";
  item->SetItemIsMenu(true);
  EXPECT_EQ(read(), 1);
  EXPECT_TRUE(Pump([&] { return heard.size() >= 2; }));
  // Turning ItemIsMenu on emits PropertiesChanged first, then NewStatus.
  EXPECT_EQ(heard, (std::vector<std::string>{"ItemIsMenu=true", "NewStatus"}));
  item->SetItemIsMenu(true);
  item->SetItemIsMenu(false);
  EXPECT_EQ(read(), 0);
  // The repeated true adds nothing; false adds two more signals, so the total is four.
  EXPECT_TRUE(Pump([&] { return heard.size() >= 4; }));
  EXPECT_EQ(heard.size(), 4u) << "setting the same value again signals nothing";
  EXPECT_EQ(heard[2], "ItemIsMenu=false");
  g_dbus_connection_signal_unsubscribe(desktop.connection(), subscription);
}

TEST(StatusNotifierTest, WithoutAWatcherThereIsNoItem) {
  SKIP_UNDER_THREAD_SANITIZER();
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  DesktopServices desktop(bus.address(), false);
  ASSERT_TRUE(desktop.serving());
  EXPECT_EQ(RegisterStatusNotifierItem("kestrune-test", {}, bus.address()), nullptr);
}

TEST(StatusNotifierTest, WithoutANotificationServiceThereAreNoBalloons) {
  SKIP_UNDER_THREAD_SANITIZER();
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  // No DesktopServices is started here, so no notification service is on the bus.
  EXPECT_EQ(ConnectBalloonNotifier(
                "kestrune-test", [] {}, bus.address()),
            nullptr);
}

TEST(StatusNotifierTest, ABalloonReachesTheServiceAndItsClickIsReported) {
  SKIP_UNDER_THREAD_SANITIZER();
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  DesktopServices desktop(bus.address(), true);
  ASSERT_TRUE(desktop.serving());
  int clicks = 0;
  auto balloons = ConnectBalloonNotifier(
      "kestrune-test", [&] { ++clicks; }, bus.address());
  ASSERT_NE(balloons, nullptr);
  EXPECT_TRUE(balloons->Show("Title", "Body text", BalloonIcon::kWarning));
  ASSERT_TRUE(Pump([&] { return !desktop.notifications().empty(); }));
  // kWarning is sent as the icon "dialog-warning", and the actions carry a "default" action
  // labelled "Open".
  EXPECT_EQ(desktop.notifications()[0], "Title|Body text|dialog-warning|default,Open,");
  // The service answers Notify with the id the click then names; until that answer has come
  // back, a click is not known to be this balloon's, so it is sent again.
  EXPECT_TRUE(Pump([&] {
    // The signal is sent again on every pump round until a click is counted, since one that
    // arrives before the Notify reply is not matched.
    if (clicks == 0) {
      g_dbus_connection_emit_signal(desktop.connection(), nullptr, "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "ActionInvoked",
                                    g_variant_new("(us)", DesktopServices::kNotificationId, "default"), nullptr);
    }
    return clicks > 0;
  }));
}

// Hiding closes the balloon by the id the service gave it, even when the service has not named
// it yet; a balloon replaced before it was named is closed once it is.
TEST(StatusNotifierTest, HidingClosesTheLastBalloonByItsId) {
  SKIP_UNDER_THREAD_SANITIZER();
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  DesktopServices desktop(bus.address(), true);
  ASSERT_TRUE(desktop.serving());
  auto balloons = ConnectBalloonNotifier(
      "kestrune-test", [] {}, bus.address());
  ASSERT_NE(balloons, nullptr);
  // The service hands out consecutive ids starting here, so the later balloons get kFirst + 1, + 2
  // and + 3.
  constexpr guint32 kFirst = DesktopServices::kNotificationId;

  // Taken back at once: the answer to Notify has not been read yet.
  EXPECT_TRUE(balloons->Show("One", "first", BalloonIcon::kInfo));
  // Hidden before the Notify reply is read, yet the close still uses the id the service gave.
  balloons->Hide();
  ASSERT_TRUE(Pump([&] { return !desktop.closed().empty(); }));
  EXPECT_EQ(desktop.closed(), std::vector<guint32>{kFirst});

  // Shown, named, then taken back.
  EXPECT_TRUE(balloons->Show("Two", "second", BalloonIcon::kNone));
  // Waits until the service has recorded the second balloon before it is hidden.
  ASSERT_TRUE(Pump([&] { return desktop.notifications().size() == 2; }));
  balloons->Hide();
  ASSERT_TRUE(Pump([&] { return desktop.closed().size() == 2; }));
  EXPECT_EQ(desktop.closed().back(), kFirst + 1);

  // One balloon at a time: the third, replaced by the fourth before it was named, is closed;
  // the fourth stays until it is hidden.
  EXPECT_TRUE(balloons->Show("Three", "third", BalloonIcon::kNone));
  // Showing the fourth before the third was named makes the third, id kFirst + 2, close once its
  // id arrives.
  EXPECT_TRUE(balloons->Show("Four", "fourth", BalloonIcon::kNone));
  ASSERT_TRUE(Pump([&] { return desktop.closed().size() == 3; }));
  EXPECT_EQ(desktop.closed().back(), kFirst + 2);
  balloons->Hide();
  ASSERT_TRUE(Pump([&] { return desktop.closed().size() == 4; }));
  EXPECT_EQ(desktop.closed().back(), kFirst + 3);
  // Nothing shown: nothing to close.
  balloons->Hide();
  EXPECT_EQ(desktop.closed().size(), 4u);
}

}  // namespace
}  // namespace kestrune::os
