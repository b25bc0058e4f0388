// A private session bus for tests (a dbus-daemon of the test's own) and the desktop's side of
// the tray on it: a StatusNotifierWatcher that notes the items registered with it and a
// notification service that notes each notification and each one closed, served on a thread of
// their own.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/dbus_test_bus.h"
#include "support/wait_until.h"

namespace kestrune::testing {

// Starts a dbus-daemon of its own by handing address_ and pid_ to StartBusDaemon with the
// "--session" argument. The daemon stays alive until this object is destroyed.
class PrivateBus {
 public:
  PrivateBus() { StartBusDaemon("--session", address_, pid_); }
  ~PrivateBus() {
    // The pid is checked first because kill with a pid of 0 would signal the test's whole process
    // group. The daemon is sent SIGTERM but is not waited for.
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  // Both the address and the pid must be set, so a daemon that never reported an address counts as
  // not started.
  bool started() const { return !address_.empty() && pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

// The desktop's side: a watcher that notes the items registered with it, and a notification
// service that notes each notification with its actions. Served on a thread of its own.
class DesktopServices {
 public:
  // The constructor blocks until Run has set started_. After that, serving() already tells whether
  // registration worked. The address is captured by value so the thread does not depend on the
  // caller's string. The wait has a predicate, so a notify sent before the wait begins is not
  // lost.
  DesktopServices(const std::string& address, bool with_watcher) : with_watcher_(with_watcher) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  ~DesktopServices() {
    {
      std::lock_guard lock(mutex_);
      // loop_ is null once Run has left its loop or never ran it. In that case join only waits for
      // Run's clean-up to finish.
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
  // The ids CloseNotification was called with, in order.
  std::vector<guint32> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  GDBusConnection* connection() const { return connection_; }
  // The id of the first notification; each later one has the next number.
  static constexpr guint32 kNotificationId = 7;

 private:
  // Calls are dispatched by method name alone, for both registered interfaces, and the interface
  // argument is ignored. Each record is taken under mutex_ because the test thread reads the same
  // vectors, and the reply is sent after the lock is released.
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<DesktopServices*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* name = nullptr;
      // "&s" borrows a string from parameters. push_back copies it into items_ before the call
      // returns.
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
      // The arguments are read as app, replaces id, icon, summary and body. The actions come as an
      // iterator, and the hints and timeout are skipped by passing nullptr for them.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, nullptr,
                    nullptr);
      // A note is built as summary|body|icon| followed by each action and a comma. For example,
      // summary "Done", body "Saved", icon "info" and actions ["default","Open"] give
      // "Done|Saved|info|default,Open,".
      std::string text = std::string(summary) + "|" + body + "|" + icon + "|";
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) text += std::string(action) + ",";
      g_variant_iter_free(actions);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mutex_);
        self->notifications_.push_back(text);
        // The id comes from the count of notifications so far: the first is 7 + 1 - 1 = 7 and the
        // second is 8. The replaces id is ignored, so a replacing call still gets a new id.
        id = kNotificationId + static_cast<guint32>(self->notifications_.size()) - 1;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (g_strcmp0(method, "CloseNotification") == 0) {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        std::lock_guard lock(self->mutex_);
        self->closed_.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      // A fixed reply of four strings, matching the four "s" outputs declared in the XML.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "desktop", "test", "1", "1.2"));
    } else {
      // Any other method gets an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    (void)interface;
  }

  void Run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // The new context becomes this thread's default before the connection is made and the objects
    // are registered. This makes GDBus deliver OnCall through the loop run below, on this thread.
    g_main_context_push_thread_default(context);
    connection_ = Connect(address);
    bool ok = connection_ != nullptr;
    // Only method_call is given. The property getters and setters are null, since the interfaces
    // declare no properties.
    static const GDBusInterfaceVTable vtable = {&OnCall, nullptr, nullptr, {}};
    // The order of the interfaces in this XML fixes the indices used below: interfaces[0] is the
    // watcher and interfaces[1] is the notification service.
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method></interface>"
        "<interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    // The watcher is registered and its name owned only when it was asked for, so a test can run
    // the desktop without a watcher.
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
    // The loop is created even when registration failed. This way the constructor is always
    // released and the clean-up below follows one path.
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      serving_ = ok;
      started_ = true;
    }
    changed_.notify_all();
    // On failure the loop is never run, and the thread goes straight on to clean up and end.
    if (ok) g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      // loop_ is cleared under the mutex before the loop is freed, so the destructor never quits a
      // loop that is gone.
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(info);
    // After this, the pointer that connection() returns no longer refers to a live connection.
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
  std::vector<guint32> closed_;
};

// Serves this thread's default main context (where the item's calls arrive) until done.
inline bool Pump(const std::function<bool()>& done) {
  return WaitUntil([&] {
    // Dispatches every ready event of the calling thread's default context without blocking, then
    // checks done. WaitUntil repeats this check.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return done();
  });
}

}  // namespace kestrune::testing
