// Native widgets behind the GTK back end's windows, for other platform back ends (the engine's
// WebKit views go into a host area). It needs GTK's headers, which only the UI and engine layers
// (and tests that link GTK themselves) get: subsystem code cannot include it.
#pragma once

#include <gtk/gtk.h>

#include "platform/ui/ui.h"

namespace kestrune::ui {

// The container a browser view is packed into; null for a host area of another back end.
GtkWidget* NativeHostContainer(HostArea& host);
// The top-level GtkWindow of a window; null for a window of another back end.
GtkWidget* NativeWindow(Window& window);

}  // namespace kestrune::ui
