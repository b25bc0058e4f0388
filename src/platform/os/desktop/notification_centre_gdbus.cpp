// The notification centre over GDBus. The service is probed once when connecting
// (GetServerInformation, which also starts a service that the bus can activate); notifications
// are then sent without waiting for a reply, so a slow service never holds up the caller.
#include <gio/gio.h>

#include "platform/glib/glib_ptr.h"
#include "platform/os/desktop/notifications.h"
#include "platform/os/desktop/session_bus_gdbus.h"

namespace kestrune::os {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr int kProbeTimeoutMs = 2000;

}  // namespace

bool NotificationServiceAnswers(GDBusConnection* connection, const char* what) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(connection, kService, kObjectPath, kService, "GetServerInformation", nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_debug("%s: the notification service did not answer: %s", what, error ? error->message : "");
    return false;
  }
  return true;
}

namespace {

class GDBusNotificationCentre final : public NotificationCentre {
 public:
  GDBusNotificationCentre(SessionBusConnection connection, std::string application_name)
      : connection_(std::move(connection)), application_name_(std::move(application_name)) {}

  void Present(const Notification& notification) override {
    g_auto(GVariantBuilder) actions = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("as"));
    g_auto(GVariantBuilder) hints = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sv}"));
    // Floating: the call below consumes it.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", application_name_.c_str(), 0u, "",
                                         notification.title.c_str(), notification.body.c_str(), &actions, &hints, -1);
    // Without a callback GDBus sends the call marked "no reply expected".
    g_dbus_connection_call(connection_.get(), kService, kObjectPath, kService, "Notify", parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

 private:
  SessionBusConnection connection_;
  std::string application_name_;
};

}  // namespace

std::unique_ptr<NotificationCentre> ConnectNotificationCentre(const std::string& application_name,
                                                              const std::optional<std::string>& bus_address) {
  SessionBusConnection connection = ConnectToSessionBus(bus_address, "no notifications");
  if (!connection || !NotificationServiceAnswers(connection.get(), "no notifications")) return nullptr;
  return std::make_unique<GDBusNotificationCentre>(std::move(connection), application_name);
}

}  // namespace kestrune::os
