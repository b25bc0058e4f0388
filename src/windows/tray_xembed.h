// The tray icon in the display's older system tray, for desktops without a status-notifier
// watcher: the same clicks (a left click activates, a second one within the double-click time
// is a double click) and the popup menu on a right click, and besides them every press and
// release of a button and the pointer's moves over the icon. Whether a tray really holds the
// icon is only known once a tray manager has taken it in: until then the window is never hidden.
#pragma once

#include <memory>

#include "platform/os/desktop/status_notifier.h"

namespace kestrune {

// Null when there is no display.
std::unique_ptr<os::StatusNotifierItem> CreateXEmbedTrayItem(os::TrayItemEvents events);

}  // namespace kestrune
