// What the tests on a bus of their own share: starting a dbus-daemon, connecting to it, owning a
// name on it, and leaving out the tests the thread sanitizer cannot judge.
#pragma once

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// GLib synchronises its worker thread with futexes of its own, which the thread sanitizer cannot
// see; under it these tests would report races inside GLib only.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "GLib's own locks are invisible to the thread sanitizer"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

namespace kestrune::testing {

// Runs a dbus-daemon that forks and prints its address and pid, and reads them; an empty address
// or a pid of 0 when it could not start.
inline void StartBusDaemon(const std::string& arguments, std::string& address, pid_t& pid) {
  FILE* out = popen(("dbus-daemon " + arguments + " --fork --print-address=1 --print-pid=1 2>/dev/null").c_str(), "r");
  if (out == nullptr) return;
  char line[512];
  if (fgets(line, sizeof line, out)) {
    address = line;
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  }
  if (fgets(line, sizeof line, out)) pid = std::atoi(line);
  pclose(out);
}

inline GDBusConnection* Connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Asks for `name` without queueing; true when this connection is now its primary owner.
inline bool Own(GDBusConnection* connection, const char* name) {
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

}  // namespace kestrune::testing
