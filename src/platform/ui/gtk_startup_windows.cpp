// The GTK 3 progress dialog and splash window shown while a publication starts.
#include <gtk/gtk.h>

#include <algorithm>

#include "platform/glib/glib_ptr.h"
#include "platform/ui/gtk_internal.h"
#include "platform/ui/startup_windows.h"

namespace kestrune::ui {
namespace {

// Geometry of the primary monitor, falling back to monitor 0; an empty Rect when there is no
// display or no monitor.
Rect PrimaryScreen() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return Rect{};
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  return Rect{area.x, area.y, area.width, area.height};
}

void MoveToCentre(GtkWindow* window, int width, int height) {
  const Rect screen = PrimaryScreen();
  // The centred place is relative to the screen, so the monitor's origin is added to land on that
  // monitor in a multi-monitor layout.
  const Rect place = CentredOnScreen(width, height, screen.width, screen.height);
  gtk_window_move(window, screen.x + place.x, screen.y + place.y);
}

// Wraps packed, non-premultiplied 8-bit RGBA with a row stride of width * 4; g_bytes_new copies
// the pixels, so the result does not depend on image.
platform::GObjectPtr<GdkPixbuf> PixbufOf(const Image& image) {
  g_autoptr(GBytes) bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  // The picture holds a reference of its own to the bytes.
  return platform::GObjectPtr<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
}

// The dialog's size in pixels: the template's 162 by 34 dialog units at the usual 1.5 and 1.625
// pixels a unit.
constexpr int kDialogWidth = 243;
// 162 × 1.5 = 243 and 34 × 1.625 = 55.25, rounded down to 55.
constexpr int kDialogHeight = 55;

// An undecorated progress window that the user cannot close, with an optional icon, a label and a
// bar; it is centred on the primary monitor when built and stays hidden until Show.
class GtkProgressDialog final : public ProgressDialog {
 public:
  explicit GtkProgressDialog(const ProgressDialogOptions& options)
      : window_(platform::GObjectPtr<GtkWidget>::RefSink(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
    gtk_window_set_title(GTK_WINDOW(window_.get()), "");
    gtk_window_set_decorated(GTK_WINDOW(window_.get()), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window_.get()), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_.get()), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window_.get()), kDialogWidth, kDialogHeight);
    // The user cannot close it; it goes when the start is over.
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(gtk_true), nullptr);

    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_OUT);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(row), 6);
    // When scaling to 24 by 24 fails, the unscaled picture is shown instead; both local references
    // go at scope end.
    if (options.icon && !options.icon->Empty()) {
      const platform::GObjectPtr<GdkPixbuf> pixbuf = PixbufOf(*options.icon);
      g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_scale_simple(pixbuf.get(), 24, 24, GDK_INTERP_BILINEAR);
      // The image takes a reference of its own.
      gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(scaled ? scaled : pixbuf.get()), FALSE, FALSE, 0);
    }
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    label_ = gtk_label_new(options.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label_), 0.0f);
    // Ellipsizing keeps long text from widening the window beyond its default size.
    gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);
    bar_ = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(column), label_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), bar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(frame), row);
    gtk_container_add(GTK_CONTAINER(window_.get()), frame);
    // Only the frame is shown, so the window stays hidden until Show.
    gtk_widget_show_all(frame);
    // Centred by the default size, since the window is not yet realized and its real size is
    // unknown.
    MoveToCentre(GTK_WINDOW(window_.get()), kDialogWidth, kDialogHeight);
  }
  ~GtkProgressDialog() override { gtk_widget_destroy(window_.get()); }

  void SetText(const std::string& text) override { gtk_label_set_text(GTK_LABEL(label_), text.c_str()); }
  std::string Text() const override { return gtk_label_get_text(GTK_LABEL(label_)); }
  void SetProgress(int percent) override {
    // Clamped before storing, so Progress answers the clamped value: 150 becomes 100 (fraction
    // 1.0) and -5 becomes 0.
    progress_ = std::clamp(percent, 0, 100);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), progress_ / 100.0);
  }
  int Progress() const override { return progress_; }
  void Show() override { gtk_widget_show(window_.get()); }
  void Hide() override { gtk_widget_hide(window_.get()); }
  bool IsVisible() const override { return gtk_widget_get_visible(window_.get()); }
  Rect Bounds() const override {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window_.get()), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_.get()), &width, &height);
    return Rect{x, y, width, height};
  }

 private:
  // GTK holds the top-level window until gtk_widget_destroy; this reference keeps the pointer
  // valid until the dialog goes.
  platform::GObjectPtr<GtkWidget> window_;
  GtkWidget* label_ = nullptr;
  GtkWidget* bar_ = nullptr;
  int progress_ = 0;
};

// An undecorated, always-on-top window showing a composed picture with an optional progress bar;
// clicks and showing go to SplashEvents, and every change rebuilds a cairo surface that Draw
// paints.
class GtkSplashWindow final : public SplashWindow {
 public:
  GtkSplashWindow(GtkUiApplication& application, SplashEvents& events)
      : application_(application),
        events_(events),
        window_(platform::GObjectPtr<GtkWidget>::RefSink(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
    gtk_window_set_title(GTK_WINDOW(window_.get()), "");
    gtk_window_set_decorated(GTK_WINDOW(window_.get()), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_.get()), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_.get()), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_.get()), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window_.get()), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    gtk_widget_set_app_paintable(window_.get(), TRUE);
    GdkScreen* screen = gtk_widget_get_screen(window_.get());
    // Per-pixel alpha is used only with an RGBA visual and a running compositor; otherwise Repaint
    // cuts the window to shape instead.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(window_.get(), visual);
      per_pixel_alpha_ = true;
    }
    // Button presses must be requested, or Press would never run.
    gtk_widget_add_events(window_.get(), GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window_.get(), "draw", G_CALLBACK(&GtkSplashWindow::Draw), this);
    g_signal_connect(window_.get(), "button-press-event", G_CALLBACK(&GtkSplashWindow::Press), this);
    // Mapping and every focus-in both reach OnShow, so it can fire more than once.
    g_signal_connect(window_.get(), "map-event", G_CALLBACK(&GtkSplashWindow::Shown), this);
    g_signal_connect(window_.get(), "focus-in-event", G_CALLBACK(&GtkSplashWindow::Shown), this);
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(gtk_true), nullptr);
    // A 1-by-1 minimum until SetPicture gives the real size.
    gtk_widget_set_size_request(window_.get(), 1, 1);
  }
  ~GtkSplashWindow() override {
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    gtk_widget_destroy(window_.get());
    // Freed only after the handlers are gone and the window is destroyed, so Draw never sees a
    // freed surface.
    if (surface_) cairo_surface_destroy(surface_);
  }

  void SetPicture(const Image& picture) override {
    picture_ = picture;
    // An empty picture still leaves a 1-by-1 window.
    const int width = std::max(1, picture_.width);
    const int height = std::max(1, picture_.height);
    gtk_widget_set_size_request(window_.get(), width, height);
    gtk_window_resize(GTK_WINDOW(window_.get()), width, height);
    MoveToCentre(GTK_WINDOW(window_.get()), width, height);
    Repaint();
  }
  void SetProgressBar(const std::optional<ProgressBarLook>& look) override {
    bar_ = look;
    Repaint();
  }
  void SetProgress(int percent) override {
    progress_ = std::clamp(percent, 0, 100);
    // Without a bar the progress changes nothing on screen, so no repaint happens.
    if (bar_) Repaint();
  }
  int Progress() const override { return progress_; }
  void Show() override { gtk_widget_show(window_.get()); }
  void Hide() override { gtk_widget_hide(window_.get()); }
  bool IsVisible() const override { return gtk_widget_get_visible(window_.get()); }
  void BringToFront() override { gtk_window_present(GTK_WINDOW(window_.get())); }
  Rect Bounds() const override {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_.get()), &x, &y);
    // The size comes from the picture, not the window, so an empty picture reports 0 by 0.
    return Rect{x, y, picture_.width, picture_.height};
  }

 private:
  // Builds the window's surface from the composed picture and its shape from the pixels that
  // are not transparent: those take clicks, the others let them through.
  void Repaint() {
    const Image composed = ComposeSplash(picture_, bar_, progress_);
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    // With nothing to show the surface stays null, and Draw paints the window fully transparent.
    if (composed.Empty()) {
      gtk_widget_queue_draw(window_.get());
      return;
    }
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, composed.width, composed.height);
    // Flush before touching the pixel data directly; mark_dirty below tells cairo about the
    // writes.
    cairo_surface_flush(surface_);
    unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    for (int y = 0; y < composed.height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * static_cast<size_t>(stride));
      for (int x = 0; x < composed.width; ++x) {
        const uint32_t pixel = composed.PixelAt(x, y);
        // PixelAt packs red, green, blue and alpha from the high byte down; cairo's ARGB32 wants
        // alpha on top and premultiplied colours. Example: 0xFF000080 (red 255, alpha 128) becomes
        // red 128, stored as 0x80800000.
        const uint32_t alpha = pixel & 0xFF;
        const uint32_t red = ((pixel >> 24) & 0xFF) * alpha / 255;
        const uint32_t green = ((pixel >> 16) & 0xFF) * alpha / 255;
        const uint32_t blue = ((pixel >> 8) & 0xFF) * alpha / 255;
        row[x] = (alpha << 24) | (red << 16) | (green << 8) | blue;
      }
    }
    cairo_surface_mark_dirty(surface_);
    // The region covers the pixels that are not fully transparent; it always limits input, and it
    // also cuts the visible window when there is no per-pixel alpha.
    cairo_region_t* region = gdk_cairo_region_create_from_surface(surface_);
    gtk_widget_input_shape_combine_region(window_.get(), region);
    if (!per_pixel_alpha_) gtk_widget_shape_combine_region(window_.get(), region);
    cairo_region_destroy(region);
    gtk_widget_queue_draw(window_.get());
  }

  static gboolean Draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkSplashWindow*>(data);
    // SOURCE replaces the background with full transparency; OVER then blends the picture onto it.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    if (self->surface_) {
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      cairo_set_source_surface(cr, self->surface_, 0, 0);
      cairo_paint(cr);
    }
    // TRUE keeps the default handlers from painting over the picture.
    return TRUE;
  }
  static gboolean Press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkSplashWindow*>(data);
    // GTK also delivers double- and triple-click events through this signal; filtering them keeps
    // one OnClick per physical press.
    if (event->type == GDK_BUTTON_PRESS) self->Guarded([self] { self->events_.OnClick(); });
    return TRUE;
  }
  static gboolean Shown(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkSplashWindow*>(data);
    self->Guarded([self] { self->events_.OnShow(); });
    // FALSE lets GTK go on handling the map and focus events normally.
    return FALSE;
  }

  // An error of a handler goes to the application's error display, never through GTK.
  template <typename Work>
  void Guarded(Work work) {
    try {
      work();
    } catch (const std::exception& error) {
      application_.ReportFromLoop(error.what());
    }
  }

  GtkUiApplication& application_;
  SplashEvents& events_;
  platform::GObjectPtr<GtkWidget> window_;  // as in the progress dialog
  cairo_surface_t* surface_ = nullptr;
  Image picture_;
  std::optional<ProgressBarLook> bar_;
  int progress_ = 0;
  bool per_pixel_alpha_ = false;
};

}  // namespace

std::unique_ptr<ProgressDialog> GtkUiApplication::CreateProgressDialog(const ProgressDialogOptions& options) {
  // These windows build GTK widgets, so creating them is confined to the main thread.
  main_thread_.Require();
  return std::make_unique<GtkProgressDialog>(options);
}

std::unique_ptr<SplashWindow> GtkUiApplication::CreateSplashWindow(SplashEvents& events) {
  main_thread_.Require();
  return std::make_unique<GtkSplashWindow>(*this, events);
}

}  // namespace kestrune::ui
