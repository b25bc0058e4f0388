#include "platform/os/desktop/network_state.h"

#include <gio/gio.h>

namespace kestrune::os {

bool IsNetworkAvailable() {
  // The default monitor is the process's one object, owned by GIO.
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  return monitor && g_network_monitor_get_network_available(monitor);
}

}  // namespace kestrune::os
