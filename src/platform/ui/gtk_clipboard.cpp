// The system clipboard on GTK 3 (the CLIPBOARD selection).
#include "platform/ui/clipboard.h"
#include "platform/ui/gtk_internal.h"

namespace kestrune::ui {

namespace {

GtkClipboard* DesktopClipboard() {
  if (!gdk_display_get_default()) return nullptr;
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

}  // namespace

void PutClipboardText(const std::string& text) {
  if (GtkClipboard* clipboard = DesktopClipboard()) {
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  }
}

std::optional<std::string> ReadClipboardText() {
  GtkClipboard* clipboard = DesktopClipboard();
  if (!clipboard || !gtk_clipboard_wait_is_text_available(clipboard)) return std::nullopt;
  g_autofree gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (!text) return std::nullopt;
  return std::string(text);
}

void GtkUiApplication::ClearClipboard() {
  main_thread_.Require();
  // Owning the clipboard with nothing in it drops what another program (a screenshot tool) put
  // there.
  GtkClipboard* clipboard = DesktopClipboard();
  if (!clipboard) return;
  gtk_clipboard_set_text(clipboard, "", 0);
  gtk_clipboard_clear(clipboard);
}

}  // namespace kestrune::ui
