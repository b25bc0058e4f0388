// The system clipboard on GTK 3.
#include "platform/ui/gtk_internal.h"

namespace kestrune::ui {

void GtkUiApplication::ClearClipboard() {
  // Owning the clipboard with nothing in it drops what another program (a screenshot tool) put
  // there.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "", 0);
  gtk_clipboard_clear(clipboard);
}

}  // namespace kestrune::ui
