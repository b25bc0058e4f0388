// A stand-in for the desktop's session manager on a private session bus, for tests of the end
// of the session: the bus, and a manager that registers one client, records the calls made to
// it and sends the client's signals when the test says so.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/dbus_test_bus.h"
#include "support/wait_until.h"

namespace kestrune::testing {

inline constexpr const char* kSessionClientPath = "/org/gnome/SessionManager/Client7";
inline constexpr const char* kSessionClientInterface = "org.gnome.SessionManager.ClientPrivate";

// A session bus of the test's own that starts no services (no service folders), ended with the
// test or by Stop().
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    std::string config = (std::filesystem::temp_directory_path() / "kestrune-bus-XXXXXX.conf").string();
    const int fd = mkstemps(config.data(), 5);
    if (fd >= 0) close(fd);
    {
      std::ofstream file(config);
      file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    StartBusDaemon("--config-file=" + config, address_, pid_);
    std::remove(config.c_str());
  }
  ~PrivateSessionBus() { Stop(); }
  bool started() const { return !address_.empty() && pid_ > 0; }
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  // Ends the bus (and reaps it where this process is its subreaper).
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    WaitUntil([&] {
      waitpid(pid_, nullptr, WNOHANG);
      return kill(pid_, 0) != 0;
    });
    pid_ = 0;
  }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

// A stand-in session manager on its own thread and main loop: it hands out one client object,
// records the calls made to it ("register app-id", "response true", "unregister <path>") and
// sends the client's signals when the test says so.
class FakeSessionManager {
 public:
  explicit FakeSessionManager(const std::string& address) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  ~FakeSessionManager() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool serving() {
    std::lock_guard lock(mutex_);
    return serving_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void Send(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, kSessionClientPath, kSessionClientInterface, signal, parameters,
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeSessionManager*>(data);
    // The call is recorded before it is answered: the caller may look as soon as it has the reply.
    auto record = [self](std::string call) {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    };
    if (g_strcmp0(method, "RegisterClient") == 0) {
      const gchar *app, *startup;
      g_variant_get(parameters, "(&s&s)", &app, &startup);
      record(std::string("register ") + app);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionClientPath));
    } else if (g_strcmp0(method, "UnregisterClient") == 0) {
      const gchar* path;
      g_variant_get(parameters, "(&o)", &path);
      record(std::string("unregister ") + path);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      gboolean ok = FALSE;
      const gchar* reason;
      g_variant_get(parameters, "(b&s)", &ok, &reason);
      record(std::string("response ") + (ok ? "true" : "false"));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void Run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    connection_ = Connect(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.gnome.SessionManager'>"
        "<method name='RegisterClient'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='o' direction='out'/></method>"
        "<method name='UnregisterClient'><arg type='o' direction='in'/></method>"
        "</interface><interface name='org.gnome.SessionManager.ClientPrivate'>"
        "<method name='EndSessionResponse'><arg type='b' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&OnCall, nullptr, nullptr, {}};
    bool serving = false;
    if (connection_ != nullptr &&
        g_dbus_connection_register_object(connection_, "/org/gnome/SessionManager", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr) != 0 &&
        g_dbus_connection_register_object(connection_, kSessionClientPath, info->interfaces[1], &vtable, this, nullptr,
                                          nullptr) != 0) {
      serving = Own(connection_, "org.gnome.SessionManager");
    }
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      started_ = true;
      serving_ = serving;
    }
    changed_.notify_all();
    if (serving) g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    if (connection_ != nullptr) g_object_unref(connection_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool serving_ = false;
  std::vector<std::string> calls_;
};

}  // namespace kestrune::testing
