// The tray item and the clickable balloons on a private session bus, against a small
// StatusNotifierWatcher and notification service of the test's own.
#include "platform/os/status_notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrune::os {
namespace {

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "GLib's own locks are invisible to the thread sanitizer"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

class PrivateBus {
 public:
  PrivateBus() {
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (out == nullptr) return;
    char line[512];
    if (fgets(line, sizeof line, out)) {
      address_ = line;
      while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    }
    if (fgets(line, sizeof line, out)) pid_ = std::atoi(line);
    pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  bool started() const { return !address_.empty() && pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

GDBusConnection* Connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

bool Own(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  return result == 1;
}

// The desktop's side: a watcher that notes the items registered with it, and a notification
// service that notes each notification with its actions. Served on a thread of its own.
class DesktopServices {
 public:
  DesktopServices(const std::string& address, bool with_watcher) : with_watcher_(with_watcher) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  ~DesktopServices() {
    {
      std::lock_guard lock(mutex_);
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  bool serving() {
    std::lock_guard lock(mutex_);
    return serving_;
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::vector<std::string> notifications() {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  GDBusConnection* connection() const { return connection_; }
  static constexpr guint32 kNotificationId = 7;

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<DesktopServices*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* name = nullptr;
      g_variant_get(parameters, "(&s)", &name);
      {
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(name);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions = nullptr;
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, nullptr,
                    nullptr);
      std::string text = std::string(summary) + "|" + body + "|" + icon + "|";
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) text += std::string(action) + ",";
      g_variant_iter_free(actions);
      {
        std::lock_guard lock(self->mutex_);
        self->notifications_.push_back(text);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", kNotificationId));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    (void)interface;
  }

  void Run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    connection_ = Connect(address);
    bool ok = connection_ != nullptr;
    static const GDBusInterfaceVTable vtable = {&OnCall, nullptr, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method></interface>"
        "<interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    if (ok && with_watcher_) {
      ok = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                             nullptr, nullptr) != 0 &&
           Own(connection_, "org.kde.StatusNotifierWatcher");
    }
    if (ok) {
      ok = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", info->interfaces[1],
                                             &vtable, this, nullptr, nullptr) != 0 &&
           Own(connection_, "org.freedesktop.Notifications");
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      serving_ = ok;
      started_ = true;
    }
    changed_.notify_all();
    if (ok) g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(info);
    if (connection_) g_object_unref(connection_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  bool with_watcher_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool serving_ = false;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::vector<std::string> items_;
  std::vector<std::string> notifications_;
};

// Serves this thread's default main context (where the item's calls arrive) until done.
bool Pump(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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
  DesktopServices desktop(bus.address(), true);
  ASSERT_TRUE(desktop.serving());
  std::vector<std::pair<int, int>> activations;
  TrayItemEvents events;
  events.activate = [&](int x, int y) { activations.emplace_back(x, y); };
  auto item = RegisterStatusNotifierItem("kestrune-test", events, bus.address());
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(desktop.items(), std::vector<std::string>{item->BusName()});
  item->SetTooltip("Publication tooltip");
  item->SetIcon(TrayImage{2, 1, {255, 1, 2, 3, 255, 4, 5, 6}});

  // The tray reads the properties from its own thread; the item answers from this one's loop.
  std::thread reader([&] {
    GVariant* tooltip = GetProperty(desktop.connection(), item->BusName(), "ToolTip");
    GVariant* pixmap = GetProperty(desktop.connection(), item->BusName(), "IconPixmap");
    ASSERT_NE(tooltip, nullptr);
    const gchar* text = nullptr;
    g_variant_get(tooltip, "(&sa(iiay)&s&s)", nullptr, nullptr, nullptr, &text);
    EXPECT_STREQ(text, "Publication tooltip");
    ASSERT_NE(pixmap, nullptr);
    EXPECT_EQ(g_variant_n_children(pixmap), 1u);
    g_variant_unref(tooltip);
    g_variant_unref(pixmap);
    g_dbus_connection_call(desktop.connection(), item->BusName().c_str(), "/StatusNotifierItem",
                           "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 20), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  });
  EXPECT_TRUE(Pump([&] { return !activations.empty(); }));
  reader.join();
  EXPECT_EQ(activations, (std::vector<std::pair<int, int>>{{10, 20}}));
}

TEST(StatusNotifierTest, WithoutAWatcherThereIsNoItem) {
  SKIP_UNDER_THREAD_SANITIZER();
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  DesktopServices desktop(bus.address(), false);
  ASSERT_TRUE(desktop.serving());
  EXPECT_EQ(RegisterStatusNotifierItem("kestrune-test", {}, bus.address()), nullptr);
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
  EXPECT_EQ(desktop.notifications()[0], "Title|Body text|dialog-warning|default,Open,");
  // The service answers Notify with the id the click then names; until that answer has come
  // back, a click is not known to be this balloon's, so it is sent again.
  EXPECT_TRUE(Pump([&] {
    if (clicks == 0) {
      g_dbus_connection_emit_signal(desktop.connection(), nullptr, "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "ActionInvoked",
                                    g_variant_new("(us)", DesktopServices::kNotificationId, "default"), nullptr);
    }
    return clicks > 0;
  }));
}

}  // namespace
}  // namespace kestrune::os
