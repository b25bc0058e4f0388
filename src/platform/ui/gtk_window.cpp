// GTK 3 top-level windows: a browser host area over a status bar with a progress pane, a
// text pane and an activity bar.
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

#include "platform/glib/glib_ptr.h"
#include "platform/ui/gtk_internal.h"
#include "platform/ui/gtk_native.h"
#include "platform/ui/window_port.h"

namespace kestrune::ui {

namespace {

// A horizontal row made of a progress bar with a fixed width, an ellipsized text label that takes
// the leftover width, and an activity bar that pulses. The widgets are plain pointers owned by
// box_, which the window packs into its column; the pane itself owns only the pulse timer.
class GtkUiStatusPane final : public StatusPane {
 public:
  GtkUiStatusPane() {
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    progress_bar_ = gtk_progress_bar_new();
    // Only the width is fixed; -1 leaves the height to the toolkit.
    gtk_widget_set_size_request(progress_bar_, 209, -1);
    label_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(label_), 0.0f);
    // Ellipsizing lets a long text be cut short with an ellipsis instead of widening the window.
    gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);
    activity_bar_ = gtk_progress_bar_new();
    // No width of its own beyond the toolkit's minimum: a page may size its window while it
    // loads, and the loading bar must not keep the window wide.
    gtk_widget_set_no_show_all(activity_bar_, TRUE);
    // Only the label expands and fills, so the two bars keep their own widths at the ends of the
    // row.
    gtk_box_pack_start(GTK_BOX(box_), progress_bar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box_), label_, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box_), activity_bar_, FALSE, FALSE, 0);
  }
  ~GtkUiStatusPane() override {
    // The timer's data is activity_bar_, so it has to be removed before the widgets go, or a later
    // tick would pulse a destroyed bar.
    if (pulse_source_ != 0) g_source_remove(pulse_source_);
  }

  GtkWidget* widget() const { return box_; }
  void SetText(const std::string& text) override { gtk_label_set_text(GTK_LABEL(label_), text.c_str()); }
  std::string Text() const override { return gtk_label_get_text(GTK_LABEL(label_)); }
  void SetProgress(int percent) override {
    // Clamped to 0..100 before use: 150 is stored as 100 and gives a fraction of 1.0, -5 is stored
    // as 0, and 37 gives 0.37.
    progress_ = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_bar_), progress_ / 100.0);
  }
  int Progress() const override { return progress_; }
  void SetActivity(bool running) override {
    // Asking for the state that is already set does nothing, so a second start never adds a second
    // timer on top of the first.
    if (running == (pulse_source_ != 0)) return;
    if (running) {
      // Shown explicitly because no_show_all keeps it hidden when the window shows all its
      // widgets.
      gtk_widget_show(activity_bar_);
      // Pulses the bar every 50 ms; returning G_SOURCE_CONTINUE keeps the timer alive until
      // g_source_remove.
      pulse_source_ = g_timeout_add(
          50,
          [](gpointer bar) -> gboolean {
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
            return G_SOURCE_CONTINUE;
          },
          activity_bar_);
    } else {
      g_source_remove(pulse_source_);
      pulse_source_ = 0;
      gtk_widget_hide(activity_bar_);
    }
  }
  // A nonzero pulse_source_ is the only record of a running activity.
  bool ActivityRunning() const override { return pulse_source_ != 0; }
  void SetVisible(bool visible) override { gtk_widget_set_visible(box_, visible); }
  bool IsVisible() const override { return gtk_widget_get_visible(box_); }

 private:
  GtkWidget* box_;
  GtkWidget* progress_bar_;
  GtkWidget* label_;
  GtkWidget* activity_bar_;
  int progress_ = 0;
  guint pulse_source_ = 0;
};

}  // namespace

// An empty vertical box that the browser view is placed into, reached through NativeHostContainer.
class GtkUiHostArea final : public HostArea {
 public:
  GtkUiHostArea() : box_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)) {}
  GtkWidget* widget() const { return box_; }
  Rect ClientRect() const override {
    GtkAllocation allocation;
    gtk_widget_get_allocation(box_, &allocation);
    // Always at origin 0,0, since the rect is in the box's own coordinates; the size is the
    // allocation GTK last gave the box.
    return Rect{0, 0, allocation.width, allocation.height};
  }
  void SetVisible(bool visible) override { gtk_widget_set_visible(box_, visible); }
  bool IsVisible() const override { return gtk_widget_get_visible(box_); }

 private:
  GtkWidget* box_;
};

// The cover panel over the host and the developer-tools area under it, in a vertical paned.
class GtkUiWindowPanels final : public WindowPanels {
 public:
  // The host widget becomes the overlay's main child with the cover floating above it; the overlay
  // is the paned's top pane and the developer-tools area its bottom pane.
  explicit GtkUiWindowPanels(GtkWidget* host_widget) {
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay_), host_widget);
    cover_ = gtk_event_box_new();
    // no_show_all keeps the cover, like the developer-tools area below, hidden when the window
    // shows all its widgets; they appear only through ShowCover and SetDevToolsVisible.
    gtk_widget_set_no_show_all(cover_, TRUE);
    GtkWidget* label = gtk_label_new("");
    cover_label_ = label;
    g_autoptr(PangoAttrList) attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_family_new("Tahoma"));
    pango_attr_list_insert(attributes, pango_attr_size_new_absolute(16 * PANGO_SCALE));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    gtk_container_add(GTK_CONTAINER(cover_), label);
    gtk_widget_show(label);
    // Paints the whole cover white before the default drawing goes on (FALSE) and draws the label,
    // so the host underneath does not show through.
    g_signal_connect(cover_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                       cairo_set_source_rgb(cr, 1, 1, 1);
                       cairo_paint(cr);
                       return FALSE;
                     }),
                     nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), cover_);
    devtools_ = std::make_unique<GtkUiHostArea>();
    gtk_widget_set_no_show_all(devtools_->widget(), TRUE);
    paned_ = gtk_paned_new(GTK_ORIENTATION_VERTICAL);
    // The top pane takes the extra space when the paned grows; neither pane may be shrunk below
    // its size request.
    gtk_paned_pack1(GTK_PANED(paned_), overlay_, TRUE, FALSE);
    gtk_paned_pack2(GTK_PANED(paned_), devtools_->widget(), FALSE, FALSE);
  }
  GtkWidget* widget() const { return paned_; }

  void ShowCover(const std::string& caption) override {
    gtk_label_set_text(GTK_LABEL(cover_label_), caption.c_str());
    gtk_widget_show(cover_);
  }
  void HideCover() override { gtk_widget_hide(cover_); }
  bool CoverVisible() const override { return gtk_widget_get_visible(cover_); }
  HostArea& DevToolsArea() override { return *devtools_; }
  void SetDevToolsVisible(bool visible) override {
    // Showing an area that is already shown does nothing, so a divider the user has moved stays
    // where it is.
    if (visible == DevToolsVisible()) return;
    gtk_widget_set_visible(devtools_->widget(), visible);
    if (visible) {
      GtkAllocation allocation;
      gtk_widget_get_allocation(paned_, &allocation);
      // Leaves 180 px for the developer tools: a paned 700 px high puts the divider at 520; a
      // paned under 180 px high puts it at 0.
      gtk_paned_set_position(GTK_PANED(paned_), std::max(0, allocation.height - 180));
    }
  }
  bool DevToolsVisible() const override { return gtk_widget_get_visible(devtools_->widget()); }
  void FocusBrowserHost() override {
    // The overlay's child is the host widget; it is null once FreeBrowserHost has destroyed the
    // host.
    GtkWidget* host = gtk_bin_get_child(GTK_BIN(overlay_));
    if (!host) return;
    // The view inside the host takes the focus; an empty host takes it itself.
    g_autoptr(GList) children = GTK_IS_CONTAINER(host) ? gtk_container_get_children(GTK_CONTAINER(host)) : nullptr;
    // Only the first child is given the focus.
    GtkWidget* target = children ? GTK_WIDGET(children->data) : host;
    gtk_widget_grab_focus(target);
  }

 private:
  GtkWidget* overlay_;
  GtkWidget* cover_;
  GtkWidget* cover_label_;
  GtkWidget* paned_;
  std::unique_ptr<GtkUiHostArea> devtools_;
};

// Owns a top-level GTK window whose column holds the panels (host, cover, developer tools) above
// the status pane. Close asks events_ first, then hides the window and detaches the port; the GTK
// window itself is destroyed only in the destructor.
class GtkUiWindow final : public Window {
 public:
  GtkUiWindow(GtkUiApplication& application, WindowEvents& events, const WindowOptions& options)
      : events_(events),
        main_thread_(application.main_thread()),
        port_(std::make_shared<WindowMessagePort>(application, events)),
        window_(platform::GObjectPtr<GtkWidget>::RefSink(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
    gtk_window_set_title(GTK_WINDOW(window_.get()), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_.get()), options.client_width, options.client_height);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    host_ = std::make_unique<GtkUiHostArea>();
    panels_ = std::make_unique<GtkUiWindowPanels>(host_->widget());
    gtk_box_pack_start(GTK_BOX(column), panels_->widget(), TRUE, TRUE, 0);
    // pack_end keeps the status pane at the bottom, while the panels expand to fill the rest of
    // the column.
    gtk_box_pack_end(GTK_BOX(column), status_.widget(), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_.get()), column);
    // Shows the column's widgets before the status pane's visibility is applied, so a pane turned
    // off here stays hidden; the window itself is not shown until Show.
    gtk_widget_show_all(column);
    status_.SetVisible(options.with_status_pane);
    // Also records border_, which SetClientSize reads later.
    SetBorder(options.border);
    SetStayOnTop(options.stay_on_top);
    if (GtkWidget* owner = options.owner ? NativeWindow(*options.owner) : nullptr) {
      gtk_window_set_transient_for(GTK_WINDOW(window_.get()), GTK_WINDOW(owner));
      // A window with an owner stays above that owner and is kept off the taskbar.
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_.get()), TRUE);
    }
    // The frame's close button is routed through Close, so OnCloseQuery can refuse it.
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(&OnDeleteEvent), this);
    g_signal_connect(window_.get(), "map", G_CALLBACK(&OnMap), this);
    g_signal_connect(window_.get(), "window-state-event", G_CALLBACK(&OnWindowState), this);
  }

  ~GtkUiWindow() override {
    // Detaches the port, stops the pulse timer and drops this window's signal handlers before
    // gtk_widget_destroy, so no callback reaches an object that is being torn down.
    port_->Detach();
    status_.SetActivity(false);
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    // Frees only the C++ host object; its widget is still inside the window and goes with it.
    host_.reset();
    gtk_widget_destroy(window_.get());
  }

  GtkWidget* window() const { return window_.get(); }
  void SetTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_.get()), title.c_str()); }
  std::string Title() const override {
    const char* title = gtk_window_get_title(GTK_WINDOW(window_.get()));
    return title ? title : "";
  }
  Rect Bounds() const override {
    Rect rect;
    gtk_window_get_position(GTK_WINDOW(window_.get()), &rect.x, &rect.y);
    gtk_window_get_size(GTK_WINDOW(window_.get()), &rect.width, &rect.height);
    return rect;
  }
  void SetBounds(const Rect& bounds) override {
    gtk_window_move(GTK_WINDOW(window_.get()), bounds.x, bounds.y);
    // Goes through SetClientSize so that a window with a fixed border gets its size request as
    // well.
    SetClientSize(bounds.width, bounds.height);
  }
  // Only the position: a size asked for just before may not be the window's size yet.
  void Move(int x, int y) override { gtk_window_move(GTK_WINDOW(window_.get()), x, y); }
  void SetClientSize(int width, int height) override {
    // A fixed border makes the window non-resizable, which also stops gtk_window_resize.
    gtk_widget_set_size_request(window_.get(), -1, -1);
    gtk_window_resize(GTK_WINDOW(window_.get()), std::max(1, width), std::max(1, height));
    // Pins the size with a size request, since a fixed border makes the window non-resizable.
    if (border_ == BorderStyle::kFixed) gtk_widget_set_size_request(window_.get(), width, height);
  }
  Rect MonitorRect() const override {
    GdkDisplay* display = gtk_widget_get_display(window_.get());
    GdkWindow* native = gtk_widget_get_window(window_.get());
    GdkMonitor* monitor =
        native ? gdk_display_get_monitor_at_window(display, native) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return Rect{};
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    return Rect{area.x, area.y, area.width, area.height};
  }
  Rect WorkAreaAt(int x, int y) const override {
    GdkDisplay* display = gtk_widget_get_display(window_.get());
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    // A point outside every monitor falls back to the full geometry of the window's monitor, not
    // to a work area.
    if (!monitor) return MonitorRect();
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return Rect{area.x, area.y, area.width, area.height};
  }
  void ShowContextMenu(const std::vector<MenuItem>& items) override {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : items) {
      // A caption of "-" makes a separator instead of a labelled item.
      GtkWidget* entry =
          item.caption == "-" ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.caption.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      if (item.activate) {
        // Heap copy owned by the signal connection; the destroy notify deletes it when the handler
        // is disconnected or the item is destroyed.
        auto* action = new std::function<void()>(item.activate);
        g_signal_connect_data(
            entry, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }), action,
            [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
            static_cast<GConnectFlags>(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    // Attaching ties the menu to the window it was opened from.
    gtk_menu_attach_to_widget(GTK_MENU(menu), window_.get(), nullptr);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer data) {
                       // Destroyed from the loop: the item's activate comes after deactivate.
                       auto menu_ref = std::make_shared<platform::GObjectPtr<GtkWidget>>(
                           platform::GObjectPtr<GtkWidget>::Ref(GTK_WIDGET(shell)));
                       // menu_ref keeps the menu alive until the posted task destroys it on a
                       // later pass of the loop.
                       static_cast<MainThread*>(data)->Post([menu_ref] { gtk_widget_destroy(menu_ref->get()); });
                     }),
                     &main_thread_);
    // Opens at the current pointer position without a triggering event.
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  }
  void SetBorder(BorderStyle border) override {
    border_ = border;
    // kNone removes the decorations; only kSizeable is resizable, so kFixed is decorated but keeps
    // its size.
    gtk_window_set_decorated(GTK_WINDOW(window_.get()), border != BorderStyle::kNone);
    gtk_window_set_resizable(GTK_WINDOW(window_.get()), border == BorderStyle::kSizeable);
  }
  BorderStyle Border() const override { return border_; }
  void SetStayOnTop(bool on_top) override {
    on_top_ = on_top;
    gtk_window_set_keep_above(GTK_WINDOW(window_.get()), on_top);
  }
  bool StaysOnTop() const override { return on_top_; }
  void Show() override {
    // Show reopens a window that Close had marked as closed.
    closed_ = false;
    // Hidden while minimized (to the tray), the window comes back as it was before.
    if (!gtk_widget_get_visible(window_.get())) gtk_window_deiconify(GTK_WINDOW(window_.get()));
    gtk_widget_show(window_.get());
  }
  void Hide() override { gtk_widget_hide(window_.get()); }
  bool IsVisible() const override { return gtk_widget_get_visible(window_.get()); }
  void BringToFront() override {
    // A window hidden while minimized would otherwise come back minimized.
    gtk_window_deiconify(GTK_WINDOW(window_.get()));
    // Raises the window and gives it the focus.
    gtk_window_present(GTK_WINDOW(window_.get()));
  }
  bool Close() override {
    // A second Close returns true without asking again; a false OnCloseQuery leaves the window
    // open and returns false.
    if (closed_) return true;
    if (!events_.OnCloseQuery()) return false;
    closed_ = true;
    gtk_widget_hide(window_.get());
    port_->Detach();
    events_.OnClose();
    return true;
  }
  bool IsClosed() const override { return closed_; }
  HostArea* BrowserHost() override { return host_.get(); }
  // Destroying the widget also removes it from the overlay; afterwards BrowserHost returns null
  // and FocusBrowserHost does nothing.
  void FreeBrowserHost() override {
    if (!host_) return;
    gtk_widget_destroy(host_->widget());
    host_.reset();
  }
  StatusPane& Status() override { return status_; }
  std::shared_ptr<MessagePort> Port() override { return port_; }
  void SetCaptionButtons(bool visible) override {
    // Without caption buttons, the close button is taken away and the window manager is given a
    // dialog type hint.
    gtk_window_set_deletable(GTK_WINDOW(window_.get()), visible);
    gtk_window_set_type_hint(GTK_WINDOW(window_.get()),
                             visible ? GDK_WINDOW_TYPE_HINT_NORMAL : GDK_WINDOW_TYPE_HINT_DIALOG);
  }
  void SetModalFor(Window* owner) override {
    GtkWidget* parent = owner ? NativeWindow(*owner) : nullptr;
    gtk_window_set_transient_for(GTK_WINDOW(window_.get()), parent ? GTK_WINDOW(parent) : nullptr);
    // A null owner clears both the transient parent and the modality.
    gtk_window_set_modal(GTK_WINDOW(window_.get()), owner != nullptr);
    if (parent) gtk_window_set_position(GTK_WINDOW(window_.get()), GTK_WIN_POS_CENTER_ON_PARENT);
  }
  void SetFullScreen(bool full_screen) override {
    full_screen_ = full_screen;
    if (full_screen) {
      gtk_window_fullscreen(GTK_WINDOW(window_.get()));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_.get()));
    }
  }
  bool IsFullScreen() const override { return full_screen_; }
  WindowPanels& Panels() override { return *panels_; }

 private:
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkUiWindow*>(self)->Close();
    return TRUE;  // the owner frees the window; GTK never destroys it on its own
  }
  // The map signal fires each time the window is shown, so OnShow can come more than once.
  static void OnMap(GtkWidget*, gpointer self) { static_cast<GtkUiWindow*>(self)->events_.OnShow(); }
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    // Only changes of the iconified bit are passed on; maximizing and full-screen changes are not
    // reported.
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
      if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
        static_cast<GtkUiWindow*>(self)->events_.OnMinimize();
      } else {
        static_cast<GtkUiWindow*>(self)->events_.OnRestore();
      }
    }
    // FALSE lets the other handlers see the event as well.
    return FALSE;
  }

  WindowEvents& events_;
  // Outlives every window: the application owns it.
  MainThread& main_thread_;
  std::shared_ptr<WindowMessagePort> port_;
  // GTK holds the top-level window until gtk_widget_destroy; this reference keeps the pointer
  // valid until the window object goes.
  platform::GObjectPtr<GtkWidget> window_;
  std::unique_ptr<GtkUiHostArea> host_;
  GtkUiStatusPane status_;
  std::unique_ptr<GtkUiWindowPanels> panels_;
  // full_screen_, border_ and on_top_ hold the last requested values, not what the window manager
  // actually did.
  bool full_screen_ = false;
  BorderStyle border_ = BorderStyle::kSizeable;
  bool on_top_ = false;
  // Set by Close and cleared by Show.
  bool closed_ = false;
};

std::unique_ptr<Window> GtkUiApplication::CreateWindow(WindowEvents& events, const WindowOptions& options) {
  return std::make_unique<GtkUiWindow>(*this, events, options);
}

GtkWidget* NativeHostContainer(HostArea& host) {
  // null for a HostArea that is not a GtkUiHostArea.
  auto* gtk_host = dynamic_cast<GtkUiHostArea*>(&host);
  return gtk_host ? gtk_host->widget() : nullptr;
}

GtkWidget* NativeWindow(Window& window) {
  auto* gtk_window = dynamic_cast<GtkUiWindow*>(&window);
  return gtk_window ? gtk_window->window() : nullptr;
}

void GtkUiApplication::SetProgramIcon(const Image& icon) {
  main_thread_.Require();
  // An empty image leaves the current default icon in place.
  if (icon.Empty()) return;
  // The pixbuf copies the pixels: the image may go once this returns.
  g_autoptr(GBytes) bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  g_autoptr(GdkPixbuf) pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  // Every window without an icon of its own shows it, those already open included.
  if (pixbuf) gtk_window_set_default_icon(pixbuf);
}

}  // namespace kestrune::ui
