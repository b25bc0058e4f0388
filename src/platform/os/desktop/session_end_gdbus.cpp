// The session manager's client protocol over GDBus: RegisterClient gives the program a client
// object, whose signals announce the query and the end of the session; each is answered with
// EndSessionResponse. Only signals from the manager's own connection, on the program's client
// object, are heard: another program on the bus cannot end the shell by sending the same ones.
#include <gio/gio.h>

#include <cstdlib>
#include <string_view>

#include "platform/glib/glib_ptr.h"
#include "platform/os/desktop/session_bus_gdbus.h"
#include "platform/os/desktop/session_end.h"

namespace kestrune::os {
namespace {

constexpr const char* kManager = "org.gnome.SessionManager";
constexpr const char* kManagerPath = "/org/gnome/SessionManager";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";
constexpr int kCallTimeoutMs = 2000;
constexpr size_t kMaxIdBytes = 256;

// The unique name of the connection that owns name now; empty when nobody does.
std::string NameOwner(GDBusConnection* connection, const char* name) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return "";
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  return owner ? owner : "";
}

class GDBusSessionEndWatch final : public SessionEndWatch {
 public:
  GDBusSessionEndWatch(SessionBusConnection connection, std::string manager, std::string client,
                       SessionEndEvents events)
      : connection_(std::move(connection)),
        manager_(std::move(manager)),
        client_(std::move(client)),
        events_(std::move(events)) {
    subscription_ =
        g_dbus_connection_signal_subscribe(connection_.get(), manager_.c_str(), kClientInterface, nullptr,
                                           client_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Signal, this, nullptr);
  }
  ~GDBusSessionEndWatch() override {
    g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
    // Waits for the answer, so that the manager has let the client go before the connection closes.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(connection_.get(), manager_.c_str(), kManagerPath, kManager, "UnregisterClient",
                                    g_variant_new("(o)", client_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    kCallTimeoutMs, nullptr, &error);
    if (!reply) g_debug("not unregistered from the session manager: %s", error ? error->message : "");
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
  }

  std::string ClientPath() const override { return client_; }

 private:
  static void Signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, gpointer data) {
    auto* self = static_cast<GDBusSessionEndWatch*>(data);
    const std::string signal = name ? name : "";
    if (signal == "QueryEndSession" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) {
      if (self->events_.query_end) self->events_.query_end();
      self->Respond();
    } else if (signal == "EndSession" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) {
      if (self->events_.end) self->events_.end();
      self->Respond();
    } else if (signal == "Stop") {
      if (self->events_.end) self->events_.end();
    } else if (signal == "CancelEndSession") {
      if (self->events_.cancelled) self->events_.cancelled();
    }
  }
  // The session may end: the shell closes without asking anyone.
  void Respond() {
    g_dbus_connection_call(connection_.get(), manager_.c_str(), client_.c_str(), kClientInterface, "EndSessionResponse",
                           g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                           nullptr, nullptr, nullptr);
  }

  SessionBusConnection connection_;
  std::string manager_;  // the manager's unique name: the only sender heard
  std::string client_;
  SessionEndEvents events_;
  guint subscription_ = 0;
};

}  // namespace

std::unique_ptr<SessionEndWatch> WatchSessionEnd(const std::string& application_id, SessionEndEvents events,
                                                 const std::optional<std::string>& bus_address) {
  if (application_id.empty() || application_id.size() > kMaxIdBytes ||
      !g_utf8_validate(application_id.data(), static_cast<gssize>(application_id.size()), nullptr)) {
    return nullptr;
  }
  SessionBusConnection connection = ConnectToSessionBus(bus_address, "session end");
  if (!connection) return nullptr;
  const std::string manager = NameOwner(connection.get(), kManager);
  if (manager.empty()) return nullptr;  // no session manager on this bus
  // The manager names the program by the start-up id it was started with, if any.
  std::string startup_id;
  if (const char* id = std::getenv("DESKTOP_AUTOSTART_ID");
      id && std::string_view(id).size() <= kMaxIdBytes && g_utf8_validate(id, -1, nullptr)) {
    startup_id = id;
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection.get(), manager.c_str(), kManagerPath, kManager, "RegisterClient",
      g_variant_new("(ss)", application_id.c_str(), startup_id.c_str()), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_debug("not registered with the session manager: %s", error ? error->message : "");
    return nullptr;
  }
  const gchar* client = nullptr;
  g_variant_get(reply, "(&o)", &client);
  return std::make_unique<GDBusSessionEndWatch>(std::move(connection), manager, client, std::move(events));
}

}  // namespace kestrune::os
