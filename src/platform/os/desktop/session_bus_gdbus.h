// The session bus for the layer's D-Bus clients (notifications, tray, session end): one
// connection of their own each, never autolaunching a bus. Only .cpp files of this layer include
// it (it needs GIO).
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

#include "platform/glib/glib_ptr.h"

namespace kestrune::os {

using SessionBusConnection = platform::GObjectPtr<GDBusConnection>;

// DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in XDG_RUNTIME_DIR; none when neither is.
std::optional<std::string> SessionBusAddress();

// A private connection to bus_address (the session bus when none is given), registered on the
// bus and never ending the program when it closes; empty when it cannot be made (the reason goes
// to the debug log under what).
SessionBusConnection ConnectToSessionBus(const std::optional<std::string>& bus_address, const char* what);

// Whether the notification service answers on `connection` (GetServerInformation, which also
// starts a service the bus can activate); the reason it does not goes to the debug log under what.
bool NotificationServiceAnswers(GDBusConnection* connection, const char* what);

}  // namespace kestrune::os
