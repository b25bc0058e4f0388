// The XEmbed tray icon as GTK's status icon. The toolkit marks it deprecated (the newer trays
// speak the status-notifier protocol instead), yet it is the one way into the older trays.
#include <gtk/gtk.h>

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
  }
  ~GtkXEmbedStatusIcon() override {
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
  void SetVisible(bool visible) override { gtk_status_icon_set_visible(icon_.get(), visible); }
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

  StatusIconEvents events_;
  platform::GObjectPtr<GtkStatusIcon> icon_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<StatusIcon> CreateXEmbedStatusIcon(StatusIconEvents events) {
  if (!gdk_display_get_default()) return nullptr;
  return std::make_unique<GtkXEmbedStatusIcon>(std::move(events));
}

}  // namespace kestrune::ui
