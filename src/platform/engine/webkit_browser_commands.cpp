// The engine's own commands on WebKitGTK: the shortcuts a browser answers by itself (print,
// find, zoom, history, editing, developer tools) and the page's window.print(), each offered to
// the client first; the view's focus; drags entering the view; the inspector in a window panel.
#include <gdk/gdkkeysyms.h>

#include <cstring>

#include "platform/engine/webkit_internal.h"
#include "platform/engine/zoom_steps.h"
#include "platform/ui/gtk_native.h"

namespace kestrune::engine {

namespace {

// The command of a shortcut, or 0. The numeric-pad zoom keys are left to the client's key
// filter, which answers them on key-up: mapping them here too would zoom twice.
int ShortcutCommand(guint keyval, guint state) {
  const bool control = state & GDK_CONTROL_MASK;
  const bool shift = state & GDK_SHIFT_MASK;
  const bool alt = state & GDK_MOD1_MASK;
  if (control && !alt) {
    switch (gdk_keyval_to_lower(keyval)) {
      case GDK_KEY_p:
        return shift ? 0 : kCommandPrint;
      case GDK_KEY_f:
        return shift ? 0 : kCommandFind;
      case GDK_KEY_x:
        return shift ? 0 : kCommandCut;
      case GDK_KEY_c:
        return shift ? 0 : kCommandCopy;
      case GDK_KEY_v:
        return shift ? 0 : kCommandPaste;
      case GDK_KEY_plus:
      case GDK_KEY_equal:
        return kCommandZoomIn;
      case GDK_KEY_minus:
        return kCommandZoomOut;
      case GDK_KEY_0:
        return kCommandZoomReset;
      case GDK_KEY_r:
        return shift ? kCommandReloadIgnoringCache : kCommandReload;
      case GDK_KEY_i:
        return shift ? kCommandDevTools : 0;
      default:
        return 0;
    }
  }
  if (alt && !control && !shift) {
    if (keyval == GDK_KEY_Left) return kCommandBack;
    if (keyval == GDK_KEY_Right) return kCommandForward;
    return 0;
  }
  if (control || alt) return 0;
  switch (keyval) {
    case GDK_KEY_F3:
      return shift ? kCommandFindPrevious : kCommandFindNext;
    case GDK_KEY_F5:
      return shift ? kCommandReloadIgnoringCache : kCommandReload;
    case GDK_KEY_F12:
      return shift ? 0 : kCommandDevTools;
    default:
      return 0;
  }
}

bool HasTarget(GdkDragContext* context, const char* name) {
  for (GList* item = gdk_drag_context_list_targets(context); item; item = item->next) {
    g_autofree gchar* target = gdk_atom_name(GDK_POINTER_TO_ATOM(item->data));
    if (target && std::strcmp(target, name) == 0) return true;
  }
  return false;
}

DragInfo DragOf(GdkDragContext* context) {
  DragInfo drag;
  const GdkDragAction actions = gdk_drag_context_get_actions(context);
  if (actions & GDK_ACTION_COPY) drag.operations |= kDragOperationCopy;
  if (actions & GDK_ACTION_LINK) drag.operations |= kDragOperationLink;
  if (actions & GDK_ACTION_MOVE) drag.operations |= kDragOperationMove;
  // A browser's link carries its URL in one of these beside the URI list; a file manager's
  // files come as a URI list alone.
  drag.is_link = HasTarget(context, "_NETSCAPE_URL") || HasTarget(context, "text/x-moz-url");
  drag.is_file = !drag.is_link && HasTarget(context, "text/uri-list");
  return drag;
}

}  // namespace

struct CommandSignals {
  static gboolean Print(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    // Stopped: no dialog opens and the page's print() returns.
    return self->client_.OnBrowserCommand(*self, kCommandPrint);
  }
  static gboolean FocusIn(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    self->client_.OnGotFocus(*self);
    return FALSE;
  }
  static gboolean DragMotion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    if (!self->client_.OnDragEnter(*self, DragOf(context))) return FALSE;
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  static gboolean DragDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    if (!self->client_.OnDragEnter(*self, DragOf(context))) return FALSE;
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  // The inspector goes into the window's panel instead of the view's own bottom part.
  static gboolean Attach(WebKitWebInspector* inspector, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    if (!self->devtools_container_) return FALSE;
    GtkWidget* inspector_view = GTK_WIDGET(webkit_web_inspector_get_web_view(inspector));
    if (!inspector_view) return FALSE;
    if (GtkWidget* parent = gtk_widget_get_parent(inspector_view))
      gtk_container_remove(GTK_CONTAINER(parent), inspector_view);
    gtk_box_pack_start(GTK_BOX(self->devtools_container_), inspector_view, TRUE, TRUE, 0);
    gtk_widget_show(inspector_view);
    return TRUE;
  }
  static gboolean Detach(WebKitWebInspector* inspector, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    if (!self->devtools_container_) return FALSE;
    GtkWidget* inspector_view = GTK_WIDGET(webkit_web_inspector_get_web_view(inspector));
    if (inspector_view && gtk_widget_get_parent(inspector_view) == self->devtools_container_) {
      gtk_container_remove(GTK_CONTAINER(self->devtools_container_), inspector_view);
    }
    return TRUE;
  }
};

void WebKitBrowser::ConnectCommands() {
  g_signal_connect(view_.get(), "print", G_CALLBACK(&CommandSignals::Print), this);
  g_signal_connect(view_.get(), "focus-in-event", G_CALLBACK(&CommandSignals::FocusIn), this);
  g_signal_connect(view_.get(), "drag-motion", G_CALLBACK(&CommandSignals::DragMotion), this);
  g_signal_connect(view_.get(), "drag-drop", G_CALLBACK(&CommandSignals::DragDrop), this);
}

bool WebKitBrowser::FocusInEditableField() const {
  // WebKit offers paste only where the selection is editable.
  WebKitEditorState* state = webkit_web_view_get_editor_state(view_.get());
  return state && webkit_editor_state_is_paste_available(state);
}

bool WebKitBrowser::RunShortcut(guint keyval, guint state) {
  const int command = ShortcutCommand(keyval, state);
  if (command == 0) return false;
  if (client_.OnBrowserCommand(*this, command)) return true;
  switch (command) {
    case kCommandPrint:
      Print();
      return true;
    case kCommandBack:
      GoBack();
      return true;
    case kCommandForward:
      GoForward();
      return true;
    case kCommandReload:
      Reload();
      return true;
    case kCommandReloadIgnoringCache:
      webkit_web_view_reload_bypass_cache(view_.get());
      return true;
    case kCommandZoomIn:
    case kCommandZoomOut:
      SetZoomLevel(NextZoomLevel(ZoomLevel(), command == kCommandZoomIn));
      return true;
    case kCommandZoomReset:
      SetZoomLevel(kDefaultZoomLevel);
      return true;
    case kCommandDevTools:
      if (webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_.get()))) ShowDevTools();
      return true;
    case kCommandFindNext:
    case kCommandFindPrevious:
      if (!last_find_.empty()) {
        FindOptions next;
        next.forward = command == kCommandFindNext;
        next.find_next = true;
        Find(last_find_, next);
      }
      return true;
    default:
      // The editing keys go on to the page, which cuts, copies or pastes; WebKit has no find bar,
      // so the client answers the find command itself.
      return command == kCommandFind;
  }
}

void WebKitBrowser::ShowDevToolsIn(ui::HostArea& area) {
  GtkWidget* container = ui::NativeHostContainer(area);
  if (!container) return ShowDevTools();
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_.get());
  if (!devtools_container_) {
    g_signal_connect(inspector, "attach", G_CALLBACK(&CommandSignals::Attach), this);
    g_signal_connect(inspector, "detach", G_CALLBACK(&CommandSignals::Detach), this);
    g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector* inspector, gpointer data) {
                       CommandSignals::Detach(inspector, data);
                     }),
                     this);
  }
  devtools_container_ = container;
  webkit_web_inspector_show(inspector);
  webkit_web_inspector_attach(inspector);
}

bool WebKitBrowser::DevToolsShown() const {
  // The inspector's own view exists from its opening to its closing.
  return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view_.get())) != nullptr;
}

}  // namespace kestrune::engine
