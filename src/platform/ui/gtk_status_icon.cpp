// The XEmbed tray icon as GTK's status icon. The toolkit marks it deprecated (the newer trays
// speak the status-notifier protocol instead), yet it is the one way into the older trays.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/glib/glib_ptr.h"
#include "platform/ui/status_icon.h"

namespace kestrune::ui {
namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class GtkXEmbedStatusIcon final : public StatusIcon {
 public:
  explicit GtkXEmbedStatusIcon(StatusIconEvents events) : events_(std::move(events)), icon_(gtk_status_icon_new()) {
    gtk_status_icon_set_visible(icon_.get(), FALSE);
    g_signal_connect(icon_.get(), "activate", G_CALLBACK(&OnActivate), this);
    g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(&OnPopupMenu), this);
    g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(&OnButton), this);
    g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(&OnButton), this);
  }
  ~GtkXEmbedStatusIcon() override {
    if (motion_widget_) g_signal_handlers_disconnect_by_data(motion_widget_, this);
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_status_icon_set_visible(icon_.get(), FALSE);
  }

  void SetTooltip(const std::string& text) override {
    gtk_status_icon_set_tooltip_text(icon_.get(), text.empty() ? nullptr : text.c_str());
  }
  void SetImage(const Image& image) override {
    if (image.Empty() || image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
      gtk_status_icon_set_from_icon_name(icon_.get(), "application-x-executable");
      return;
    }
    g_autoptr(GBytes) bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
    gtk_status_icon_set_from_pixbuf(icon_.get(), pixbuf);
  }
  void SetVisible(bool visible) override {
    gtk_status_icon_set_visible(icon_.get(), visible);
    // Shown, the icon's window exists (realizing it earlier would offer it to a tray).
    if (visible && !motion_widget_) WatchMotion();
  }
  bool Embedded() const override { return gtk_status_icon_is_embedded(icon_.get()); }

 private:
  static void OnActivate(GtkStatusIcon*, gpointer self) {
    auto* icon = static_cast<GtkXEmbedStatusIcon*>(self);
    if (icon->events_.activate) icon->events_.activate();
  }
  static void OnPopupMenu(GtkStatusIcon* status_icon, guint, guint, gpointer self) {
    auto* icon = static_cast<GtkXEmbedStatusIcon*>(self);
    gint x = 0, y = 0;
    GdkDisplay* display = gdk_display_get_default();
    if (GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr)
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    (void)status_icon;
    if (icon->events_.popup_menu) icon->events_.popup_menu(x, y);
  }

  static StatusIconPointer Pointer(guint state, int button, double x_root, double y_root) {
    StatusIconPointer pointer;
    pointer.button = button;
    pointer.shift = (state & GDK_SHIFT_MASK) != 0;
    pointer.alt = (state & GDK_MOD1_MASK) != 0;
    pointer.control = (state & GDK_CONTROL_MASK) != 0;
    pointer.left_held = (state & GDK_BUTTON1_MASK) != 0;
    pointer.middle_held = (state & GDK_BUTTON2_MASK) != 0;
    pointer.right_held = (state & GDK_BUTTON3_MASK) != 0;
    pointer.x = static_cast<int>(x_root);
    pointer.y = static_cast<int>(y_root);
    return pointer;
  }

  // Told before the icon's own handling, which still makes the click or opens the menu.
  static gboolean OnButton(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* icon = static_cast<GtkXEmbedStatusIcon*>(self);
    // A second press within the double-click time comes once more as a double press: one press.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;
    const StatusIconPointer pointer =
        Pointer(event->state, static_cast<int>(event->button), event->x_root, event->y_root);
    const auto& handler = event->type == GDK_BUTTON_PRESS ? icon->events_.button_press : icon->events_.button_release;
    if (handler) handler(pointer);
    return FALSE;
  }

  static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self) {
    auto* icon = static_cast<GtkXEmbedStatusIcon*>(self);
    if (icon->events_.motion) icon->events_.motion(Pointer(event->state, 0, event->x_root, event->y_root));
    return FALSE;
  }

  // The status icon tells no moves; the window the tray embeds does, once asked for them.
  void WatchMotion() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return;
    const guint32 xid = gtk_status_icon_get_x11_window_id(icon_.get());
    GdkWindow* window = xid != 0 ? gdk_x11_window_lookup_for_display(display, xid) : nullptr;
    gpointer widget = nullptr;
    if (window) gdk_window_get_user_data(window, &widget);
    if (!widget || !GTK_IS_WIDGET(widget)) return;
    motion_widget_ = GTK_WIDGET(widget);
    gtk_widget_add_events(motion_widget_, GDK_POINTER_MOTION_MASK);
    g_signal_connect(motion_widget_, "motion-notify-event", G_CALLBACK(&OnMotion), this);
#endif
  }

  StatusIconEvents events_;
  platform::GObjectPtr<GtkStatusIcon> icon_;
  // Owned by the status icon.
  GtkWidget* motion_widget_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<StatusIcon> CreateXEmbedStatusIcon(StatusIconEvents events) {
  if (!gdk_display_get_default()) return nullptr;
  return std::make_unique<GtkXEmbedStatusIcon>(std::move(events));
}

}  // namespace kestrune::ui
