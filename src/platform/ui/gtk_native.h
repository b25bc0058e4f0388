// Native widgets behind the GTK back end's windows, for other platform back ends (the engine's
// WebKit views go into a host area). Subsystem code never includes this header.
#pragma once

#include <gtk/gtk.h>

#include "platform/ui/ui.h"

namespace kestrune::ui {

// The container a browser view is packed into; null for a host area of another back end.
GtkWidget* NativeHostContainer(HostArea& host);
// The top-level GtkWindow of a window; null for a window of another back end.
GtkWidget* NativeWindow(Window& window);

}  // namespace kestrune::ui
