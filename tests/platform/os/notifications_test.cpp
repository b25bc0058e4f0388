/*
 * Tests ConnectNotificationCentre against a private D-Bus session bus. FakeNotificationService
 * owns the org.freedesktop.Notifications name there, records the summary and body of each Notify
 * call, and answers GetServerInformation with fixed strings. Its constructor starts a thread with
 * its own GLib main context and blocks until that thread reports serving or failed. WaitFor then
 * waits on the same mutex and condition variable until enough notifications have arrived. The
 * tests check that no centre is returned without a bus or a service, and that presented
 * notifications arrive in order.
 */
#include "platform/os/desktop/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "support/private_session_bus.h"

namespace kestrune::os {
namespace {

// A stand-in notification service on the private bus, run on a thread with its own main loop.
class FakeNotificationService {
 public:
  // Blocks on changed_ until Run leaves kStarting, so serving() gives a settled answer as soon as
  // construction returns.
  explicit FakeNotificationService(const std::string& address) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::kStarting; });
  }
  ~FakeNotificationService() {
    // Quitting the loop lets Run return from g_main_loop_run and free its objects, so join can
    // finish. loop_ is set before the state is published, so it is non-null here.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool serving() {
    std::lock_guard lock(mutex_);
    return state_ == State::kServing;
  }
  // Waits for `count` notifications (at most a minute).
  std::vector<std::pair<std::string, std::string>> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // Gives up after sixty seconds even if fewer notifications arrived, so the caller must check
    // the size.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  enum class State { kStarting, kServing, kFailed };

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<FakeNotificationService*>(self_pointer);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      // The format matches the Notify signature. "&s" borrows strings from parameters, so they are
      // copied into received_ before the reply is sent, and the null pointers skip the actions,
      // hints and timeout.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                    nullptr);
      {
        std::lock_guard lock(self->mutex_);
        self->received_.emplace_back(summary, body);
      }
      // Waiters are notified after the lock is released, so WaitFor can take it at once.
      self->changed_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else {
      // GetServerInformation, the only other method the interface declares, gets four fixed
      // strings.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    }
  }

  void Run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // Making the new context this thread's default lets objects created here dispatch their
    // callbacks through this thread's own loop.
    g_main_context_push_thread_default(context);
    State result = State::kFailed;
    GDBusConnection* connection = testing::Connect(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&OnCall, nullptr, nullptr, {}};
    // Serving needs all three steps to succeed: a connection, the object registered at the
    // standard path, and the well-known name owned. Otherwise the state becomes kFailed and the
    // loop never runs.
    if (connection != nullptr &&
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                          this, nullptr, nullptr) != 0 &&
        testing::Own(connection, "org.freedesktop.Notifications")) {
      result = State::kServing;
    }
    // loop_ is created even on failure and before state_ is published, so the destructor finds it
    // set.
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      state_ = result;
    }
    changed_.notify_all();
    if (result == State::kServing) g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    if (connection != nullptr) g_object_unref(connection);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kStarting;
  std::vector<std::pair<std::string, std::string>> received_;
};

TEST(NotificationCentreTest, NoBusOrNoServiceMeansNoCentre) {
  SKIP_UNDER_THREAD_SANITIZER();
  // An address naming a socket that does not exist must give nullptr instead of throwing.
  EXPECT_EQ(ConnectNotificationCentre("Kestrune", std::string("unix:path=/nonexistent/bus")), nullptr);
  testing::PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  // A running bus where no one owns the service name also gives no centre.
  EXPECT_EQ(ConnectNotificationCentre("Kestrune", bus.address()), nullptr);
}

TEST(NotificationCentreTest, NotificationsReachTheServiceInOrder) {
  SKIP_UNDER_THREAD_SANITIZER();
  testing::PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  FakeNotificationService service(bus.address());
  ASSERT_TRUE(service.serving());
  auto centre = ConnectNotificationCentre("Kestrune", bus.address());
  ASSERT_NE(centre, nullptr);
  // The fake records the second and third fields as summary and body; the empty body of the next
  // call must arrive as empty.
  centre->Present({"KVR1", "First", "body \xC3\xA4"});
  centre->Present({"KVR2", "Second", ""});
  auto received = service.WaitFor(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], (std::pair<std::string, std::string>{"First", "body \xC3\xA4"}));
  EXPECT_EQ(received[1], (std::pair<std::string, std::string>{"Second", ""}));
}

}  // namespace
}  // namespace kestrune::os
