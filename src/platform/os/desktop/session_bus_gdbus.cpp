/*
 * Works out the session bus address from the environment and opens a private connection for this
 * layer's clients; SessionBusAddress is used only when the caller passes no address, and any
 * failure gives an empty connection with the reason in the debug log.
 */
#include "platform/os/desktop/session_bus_gdbus.h"

#include <sys/stat.h>

#include <cstdlib>

namespace kestrune::os {

std::optional<std::string> SessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    struct stat info;
    // The socket is offered only when it exists and is a socket; otherwise there is no address.
    if (stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

SessionBusConnection ConnectToSessionBus(const std::optional<std::string>& bus_address, const char* what) {
  // A given address wins over the environment.
  std::optional<std::string> address = bus_address ? bus_address : SessionBusAddress();
  if (!address) return {};
  g_autoptr(GError) error = nullptr;
  SessionBusConnection connection(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection) {
    g_debug("%s: the session bus refused the connection: %s", what, error ? error->message : "");
    return {};
  }
  // If the bus closes this connection, the program must not end.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

}  // namespace kestrune::os
