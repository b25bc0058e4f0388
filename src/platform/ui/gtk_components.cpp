// GTK widgets behind the components: menus and popup menus as GtkMenuBar and GtkMenu, tool bars,
// panels and pages as boxes, flow panels as flow boxes, group panels as frames, labels, images
// through GdkPixbuf, buttons, and the tool pager as a notebook. The form's peer adds docks
// around the window's browser area for aligned controls and a slot for the menu bar.
#include <gtk/gtk.h>

#include <cstdio>
#include <set>

#include "platform/glib/glib_ptr.h"
#include "platform/ui/components.h"
#include "platform/ui/gtk_native.h"

namespace kestrune::ui {
namespace {

// VCL captions mark the mnemonic with "&" ("&&" is a plain ampersand); GTK uses "_".
std::string Mnemonic(const std::string& caption) {
  // Example: "&Save && Close_" becomes "_Save & Close__"; a lone "&" at the end still becomes "_".
  std::string out;
  for (size_t i = 0; i < caption.size(); ++i) {
    const char c = caption[i];
    if (c == '&') {
      if (i + 1 < caption.size() && caption[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// Expects tightly packed 8-bit RGBA rows (stride width * 4); g_bytes_new copies the pixels and the
// pixbuf keeps its own reference, so the result does not depend on image afterwards. An empty
// image gives a null pointer.
platform::GObjectPtr<GdkPixbuf> PixbufOf(const Image& image) {
  if (image.Empty()) return {};
  g_autoptr(GBytes) bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  return platform::GObjectPtr<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
}

// A TColor as CSS, or empty for system colours and "none".
std::string CssColor(int64_t color) {
  // The low byte is red: 0x0000FF gives "#ff0000" and 0xFF8000 gives "#0080ff"; negative values
  // and those above 0xFFFFFF give an empty string. Eight bytes hold "#rrggbb" and its terminator.
  if (color < 0 || color > 0xFFFFFF) return {};
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", static_cast<unsigned>(color & 0xFF),
                static_cast<unsigned>((color >> 8) & 0xFF), static_cast<unsigned>((color >> 16) & 0xFF));
  return buffer;
}

class GtkPeer;
GtkPeer* PeerOf(Component* component);

// One peer per component, owning its GTK widget built in the constructor from the component's
// widget kind; Changed maps each changed aspect to the Apply method that updates the widget, and
// Place hands the widget to the parent's peer through AddChild.
class GtkPeer final : public ComponentPeer {
 public:
  explicit GtkPeer(Component& component) : component_(&component) { Build(); }
  // Signal handlers are disconnected before anything is destroyed, so no callback reaches this
  // peer while it is being torn down.
  ~GtkPeer() override {
    if (form_window_) g_signal_handlers_disconnect_by_data(form_window_, this);
    if (widget_) {
      g_signal_handlers_disconnect_by_data(widget_.get(), this);
      Unplace();
      if (component_->widget_kind() != WidgetKind::kForm) gtk_widget_destroy(widget_.get());
    }
    // The docks were put into the form's window by BuildForm and go with the form's peer.
    for (GtkWidget* dock : {menu_slot_, top_dock_, bottom_dock_, left_dock_, right_dock_})
      if (dock) gtk_widget_destroy(dock);
  }

  GtkWidget* widget() const { return widget_.get(); }

  void Changed(Component& c, Aspect aspect) override {
    switch (aspect) {
      case Aspect::kText:
        ApplyText();
        break;
      case Aspect::kBounds:
        ApplyBounds();
        break;
      case Aspect::kVisible:
        ApplyVisible();
        break;
      case Aspect::kEnabled:
        if (widget_) gtk_widget_set_sensitive(widget_.get(), c.enabled());
        break;
      case Aspect::kHint:
        if (widget_ && c.widget_kind() != WidgetKind::kForm)
          gtk_widget_set_tooltip_text(widget_.get(), c.hint().empty() ? nullptr : c.hint().c_str());
        break;
      case Aspect::kFont:
      case Aspect::kColor:
        ApplyStyle();
        break;
      case Aspect::kImage:
        ApplyImage();
        break;
      case Aspect::kParent:
        Place();
        break;
      case Aspect::kChildren:
        // Only a tool pager reacts to a change of children, by relabelling its pages.
        if (c.widget_kind() == WidgetKind::kToolPager) SyncPages();
        break;
      case Aspect::kState:
        ApplyState();
        break;
    }
  }

  // Only popup menus pop up, at the pointer with no triggering event.
  void Popup() override {
    if (component_->widget_kind() != WidgetKind::kPopupMenu) return;
    GtkWidget* menu = widget_.get();
    gtk_widget_show(menu);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  }

  // Where a child's widget goes.
  void AddChild(Component& child, GtkWidget* w) {
    const WidgetKind kind = component_->widget_kind();
    const WidgetKind child_kind = child.widget_kind();
    if (child_kind == WidgetKind::kMenuItem) {
      GtkWidget* shell = nullptr;
      if (kind == WidgetKind::kMainMenu || kind == WidgetKind::kPopupMenu) shell = widget_.get();
      if (kind == WidgetKind::kMenuItem) {
        // The first child item of a menu item creates its submenu; later ones share it.
        if (!submenu_) {
          submenu_ = gtk_menu_new();
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_.get()), submenu_);
        }
        shell = submenu_;
      }
      if (shell) gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
      return;
    }
    if (kind == WidgetKind::kForm) {
      GtkWidget* dock = top_dock_;
      bool expand = false;
      switch (child.align()) {
        case Align::kBottom:
          dock = bottom_dock_;
          break;
        case Align::kLeft:
          dock = left_dock_;
          break;
        case Align::kRight:
          dock = right_dock_;
          break;
        case Align::kClient:
          expand = true;
          break;
        default:
          break;
      }
      // The left and right docks exist only when BuildForm moved the browser host into a middle
      // row, and no dock exists when BuildForm stopped early; such children are then not placed.
      if (!dock) return;
      gtk_box_pack_start(GTK_BOX(dock), w, expand, expand, 0);
      // Docks start hidden and are shown only once something is packed in them.
      gtk_widget_show(dock);
      return;
    }
    if (kind == WidgetKind::kToolPager) {
      // A placeholder label; SyncPages right after sets the tab's caption with its mnemonic.
      GtkWidget* label = gtk_label_new(child.caption().c_str());
      gtk_widget_show(label);
      gtk_notebook_append_page(GTK_NOTEBOOK(widget_.get()), w, label);
      SyncPages();
      return;
    }
    if (!container_) return;
    // The flow box wraps the widget in its own child, which is shown here; Unplace destroys that
    // wrapper again.
    if (GTK_IS_FLOW_BOX(container_)) {
      gtk_flow_box_insert(GTK_FLOW_BOX(container_), w, -1);
      if (GtkWidget* wrapper = gtk_widget_get_parent(w)) gtk_widget_show(wrapper);
      return;
    }
    // Bottom- and right-aligned children are packed from the end, the rest from the start; only
    // client-aligned ones expand and fill.
    const bool fill = child.align() == Align::kClient;
    if (child.align() == Align::kBottom || child.align() == Align::kRight) {
      gtk_box_pack_end(GTK_BOX(container_), w, fill, fill, 0);
    } else {
      gtk_box_pack_start(GTK_BOX(container_), w, fill, fill, 0);
    }
  }

  // Each notebook page is matched to the tab whose linked page component owns that page's widget;
  // failing that, a tab without a linked page at the same index is used. The label takes the tab's
  // caption (empty without a tab) and the page follows the tab's visibility; ApplyState then
  // reselects the current tab.
  void SyncPages() {
    if (component_->widget_kind() != WidgetKind::kToolPager) return;
    GtkNotebook* notebook = GTK_NOTEBOOK(widget_.get());
    const int pages = gtk_notebook_get_n_pages(notebook);
    const auto& tabs = component_->tabs;
    for (int i = 0; i < pages; ++i) {
      GtkWidget* page_widget = gtk_notebook_get_nth_page(notebook, i);
      Component* tab = nullptr;
      for (auto& t : tabs) {
        Component* linked = t->page();
        if (linked && PeerOf(linked) && PeerOf(linked)->widget() == page_widget) tab = t.get();
      }
      // Example: tab A without a page and tab B linked to page 1: page 0 matches no link and takes
      // tabs[0], A; page 1 takes B by its link.
      if (!tab && i < static_cast<int>(tabs.size()) && !tabs[static_cast<size_t>(i)]->page())
        tab = tabs[static_cast<size_t>(i)].get();
      const std::string text = tab ? tab->caption() : std::string();
      GtkWidget* label = gtk_notebook_get_tab_label(notebook, page_widget);
      if (GTK_IS_LABEL(label)) gtk_label_set_text_with_mnemonic(GTK_LABEL(label), Mnemonic(text).c_str());
      if (tab) gtk_widget_set_visible(page_widget, tab->visible());
    }
    ApplyState();
  }

 private:
  // label_, image_ and container_ point into the new widget for the later Apply calls; kNone
  // builds nothing, and a form builds docks in its window instead of a widget of its own.
  void Build() {
    Component& c = *component_;
    GtkWidget* w = nullptr;
    switch (c.widget_kind()) {
      case WidgetKind::kForm:
        BuildForm();
        return;
      case WidgetKind::kButton: {
        w = gtk_button_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
        image_ = gtk_image_new();
        label_ = gtk_label_new("");
        gtk_box_pack_start(GTK_BOX(box), image_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), label_, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(w), box);
        gtk_widget_show(box);
        gtk_widget_show(label_);
        // no_show_all keeps the image hidden through show-all calls; ApplyImage shows it only when
        // there is a picture.
        gtk_widget_set_no_show_all(image_, TRUE);
        g_signal_connect(
            w, "clicked",
            G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<GtkPeer*>(self)->component_->Click(); }), this);
        break;
      }
      case WidgetKind::kToolBar:
        w = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
        gtk_style_context_add_class(gtk_widget_get_style_context(w), GTK_STYLE_CLASS_TOOLBAR);
        // container_ is where AddChild packs ordinary children; kinds without it take none.
        container_ = w;
        break;
      case WidgetKind::kPanel:
      case WidgetKind::kToolPagerPage:
        // A panel stacks vertically and a pager page horizontally; each starts with a caption
        // label that ApplyText shows only for captioned panels.
        w = gtk_box_new(c.widget_kind() == WidgetKind::kPanel ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL,
                        2);
        label_ = gtk_label_new("");
        gtk_widget_set_no_show_all(label_, TRUE);
        gtk_box_pack_start(GTK_BOX(w), label_, FALSE, FALSE, 0);
        container_ = w;
        break;
      case WidgetKind::kFlowPanel:
        w = gtk_flow_box_new();
        gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(w), GTK_SELECTION_NONE);
        container_ = w;
        break;
      case WidgetKind::kGroupPanel:
        w = gtk_frame_new(nullptr);
        // The frame holds one child, so children go into this inner box.
        container_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
        gtk_container_add(GTK_CONTAINER(w), container_);
        gtk_widget_show(container_);
        gtk_frame_set_label_align(GTK_FRAME(w), 0.5f, 0.5f);
        break;
      case WidgetKind::kBevel:
        w = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        break;
      case WidgetKind::kLabel:
        w = gtk_label_new("");
        label_ = w;
        break;
      case WidgetKind::kImage:
        w = gtk_image_new();
        image_ = w;
        break;
      case WidgetKind::kMainMenu:
        w = gtk_menu_bar_new();
        break;
      case WidgetKind::kPopupMenu:
        w = gtk_menu_new();
        break;
      case WidgetKind::kMenuItem:
        w = NewMenuItem();
        break;
      case WidgetKind::kToolPager:
        w = gtk_notebook_new();
        gtk_notebook_set_scrollable(GTK_NOTEBOOK(w), TRUE);
        g_signal_connect(w, "switch-page", G_CALLBACK(+[](GtkNotebook*, GtkWidget*, guint page, gpointer self) {
                           auto* peer = static_cast<GtkPeer*>(self);
                           // syncing_ is set while ApplyState selects a page, so only a user's
                           // switch records the index and fires OnChange; an index beyond the tab
                           // list is ignored.
                           if (peer->syncing_) return;
                           Component& pager = *peer->component_;
                           const int index = static_cast<int>(page);
                           if (index != pager.tab_index() && index < static_cast<int>(pager.tabs.size())) {
                             pager.RecordTabIndex(index);
                             pager.Fire("OnChange");
                           }
                         }),
                         this);
        break;
      case WidgetKind::kNone:
        return;
    }
    // RefSink takes the floating reference, so widget_ keeps the widget alive while Unplace
    // removes it from one parent and AddChild packs it into another.
    widget_ = platform::GObjectPtr<GtkWidget>::RefSink(w);
    // Show-all calls on the window then leave components alone; their visibility comes from
    // ApplyVisible, while popup menus are shown by Popup.
    if (c.widget_kind() != WidgetKind::kPopupMenu) gtk_widget_set_no_show_all(w, TRUE);
    gtk_widget_set_name(w, c.component_class().name().c_str());
    ApplyText();
    ApplyVisible();
    // A main menu owned by a form becomes the form's menu bar.
    if (c.widget_kind() == WidgetKind::kMainMenu && c.component_class().name() != "TMenu") {
      // Only an empty slot takes a menu bar, so a second main menu of the same form is not added
      // beside the first.
      if (GtkPeer* form = PeerOf(c.Root());
          form && form->menu_slot_ && !gtk_container_get_children(GTK_CONTAINER(form->menu_slot_))) {
        gtk_box_pack_start(GTK_BOX(form->menu_slot_), w, FALSE, FALSE, 0);
      }
    }
  }

  // A caption "-" makes a separator with no label or image; other items hold an image and an accel
  // label in a box. "activate" clicks only items without a submenu, so opening a submenu is not a
  // click.
  GtkWidget* NewMenuItem() {
    GtkWidget* w;
    if (component_->caption() == "-") {
      w = gtk_separator_menu_item_new();
      image_ = nullptr;
      label_ = nullptr;
      separator_ = true;
    } else {
      // An icon from the menu's image list beside the caption.
      w = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      image_ = gtk_image_new();
      gtk_widget_set_no_show_all(image_, TRUE);
      label_ = gtk_accel_label_new("");
      gtk_label_set_xalign(GTK_LABEL(label_), 0.0f);
      gtk_label_set_mnemonic_widget(GTK_LABEL(label_), w);
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label_), w);
      gtk_box_pack_start(GTK_BOX(box), image_, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), label_, TRUE, TRUE, 0);
      gtk_widget_show(label_);
      gtk_widget_show(box);
      gtk_container_add(GTK_CONTAINER(w), box);
      separator_ = false;
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         if (!gtk_menu_item_get_submenu(item)) static_cast<GtkPeer*>(self)->component_->Click();
                       }),
                       this);
    }
    return w;
  }

  // Expects the window's child to be a box: the menu slot goes to index 0, the top dock to 1 and
  // the bottom dock to the end. When the browser host container sits directly in that column it is
  // moved into a middle row between the left and right docks, placed at index 2. If either check
  // fails the form gets no docks.
  void BuildForm() {
    Window* window = component_->window;
    GtkWidget* top = window ? NativeWindow(*window) : nullptr;
    if (!top) return;
    form_window_ = top;
    GtkWidget* column = gtk_bin_get_child(GTK_BIN(top));
    if (!GTK_IS_BOX(column)) return;
    menu_slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    top_dock_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    bottom_dock_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column), menu_slot_, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(column), menu_slot_, 0);
    gtk_box_pack_start(GTK_BOX(column), top_dock_, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(column), top_dock_, 1);
    gtk_box_pack_end(GTK_BOX(column), bottom_dock_, FALSE, FALSE, 0);
    gtk_widget_show(menu_slot_);
    HostArea* host = window->BrowserHost();
    GtkWidget* host_widget = host ? NativeHostContainer(*host) : nullptr;
    if (host_widget && gtk_widget_get_parent(host_widget) == column) {
      GtkWidget* middle = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      left_dock_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      right_dock_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      {
        // Kept alive between leaving the column and joining the middle row.
        const auto moving = platform::GObjectPtr<GtkWidget>::Ref(host_widget);
        gtk_container_remove(GTK_CONTAINER(column), host_widget);
        gtk_box_pack_start(GTK_BOX(middle), left_dock_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(middle), host_widget, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(middle), right_dock_, FALSE, FALSE, 0);
      }
      gtk_box_pack_start(GTK_BOX(column), middle, TRUE, TRUE, 0);
      gtk_box_reorder_child(GTK_BOX(column), middle, 2);
      gtk_widget_show(middle);
    }
    g_signal_connect(
        top, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) {
          auto* peer = static_cast<GtkPeer*>(self);
          const auto s = e->new_window_state;
          // Minimized wins when both bits are set; returning FALSE lets other handlers see the
          // event too.
          peer->component_->RecordWindowState((s & GDK_WINDOW_STATE_ICONIFIED)   ? WindowStateKind::kMinimized
                                              : (s & GDK_WINDOW_STATE_MAXIMIZED) ? WindowStateKind::kMaximized
                                                                                 : WindowStateKind::kNormal);
          return FALSE;
        }),
        this);
    g_signal_connect(top, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure*, gpointer self) {
                       auto* peer = static_cast<GtkPeer*>(self);
                       GdkWindow* native = gtk_widget_get_window(w);
                       const bool normal =
                           native &&
                           !(gdk_window_get_state(native) &
                             (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED));
                       // Only a window that is not maximized, fullscreen or minimized updates
                       // normal_bounds, so the size to restore survives maximizing.
                       if (normal) peer->component_->normal_bounds = peer->component_->window->Bounds();
                       return FALSE;
                     }),
                     this);
  }

  // Forms and popup menus are never placed in a parent. A widget in a flow box is removed from its
  // wrapper and the wrapper destroyed, so no empty cell stays behind; widget_ still holds its
  // reference, so the widget itself survives.
  void Unplace() {
    GtkWidget* w = widget_.get();
    if (!w || component_->widget_kind() == WidgetKind::kForm || component_->widget_kind() == WidgetKind::kPopupMenu)
      return;
    GtkWidget* parent = gtk_widget_get_parent(w);
    if (!parent) return;
    if (GTK_IS_FLOW_BOX_CHILD(parent)) {
      gtk_container_remove(GTK_CONTAINER(parent), w);
      gtk_widget_destroy(parent);
      return;
    }
    gtk_container_remove(GTK_CONTAINER(parent), w);
  }

  // Forms, main menus and popup menus are never placed here. Removing first makes a parent change
  // move the widget rather than pack it twice; size, visibility and picture are applied again
  // since they can depend on the new parent.
  void Place() {
    if (!widget_ || component_->widget_kind() == WidgetKind::kForm) return;
    const bool is_menu_bar = component_->widget_kind() == WidgetKind::kMainMenu;
    if (is_menu_bar) return;
    if (component_->widget_kind() == WidgetKind::kPopupMenu) return;
    Unplace();
    if (Component* parent = component_->parent(); parent && PeerOf(parent))
      PeerOf(parent)->AddChild(*component_, widget_.get());
    ApplyBounds();
    ApplyVisible();
    ApplyImage();
  }

  void ApplyText() {
    Component& c = *component_;
    switch (c.widget_kind()) {
      case WidgetKind::kForm:
        if (c.window) c.window->SetTitle(c.caption());
        break;
      case WidgetKind::kButton:
        gtk_label_set_text_with_mnemonic(GTK_LABEL(label_), Mnemonic(c.caption()).c_str());
        gtk_widget_set_visible(label_, !c.caption().empty());
        break;
      case WidgetKind::kLabel:
        gtk_label_set_text_with_mnemonic(GTK_LABEL(label_), Mnemonic(c.caption()).c_str());
        break;
      case WidgetKind::kPanel:
      case WidgetKind::kToolPagerPage:
        gtk_label_set_text(GTK_LABEL(label_), c.caption().c_str());
        // A pager page keeps its label hidden; its caption reaches the notebook tab through the
        // pager's SyncPages.
        gtk_widget_set_visible(label_, c.widget_kind() == WidgetKind::kPanel && !c.caption().empty());
        if (c.parent() && c.parent()->widget_kind() == WidgetKind::kToolPager) PeerOf(c.parent())->SyncPages();
        break;
      case WidgetKind::kGroupPanel:
        gtk_frame_set_label(GTK_FRAME(widget_.get()), c.caption().empty() ? nullptr : c.caption().c_str());
        break;
      case WidgetKind::kMenuItem:
        // Changing to or from "-" changes the widget type, so the item is rebuilt; otherwise only
        // the label text changes.
        if ((c.caption() == "-") != separator_) {
          Rebuild();
        } else if (!separator_) {
          gtk_label_set_text_with_mnemonic(GTK_LABEL(label_), Mnemonic(c.caption()).c_str());
        }
        break;
      default:
        break;
    }
  }

  // A menu item that became a separator (or stopped being one) gets a new widget in place.
  void Rebuild() {
    // The old position is recorded before destruction so the new item is inserted where the old
    // one was; -1, when it had no parent, would append.
    GtkWidget* parent = gtk_widget_get_parent(widget_.get());
    int position = -1;
    if (parent) {
      g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(parent));
      position = g_list_index(children, widget_.get());
    }
    // Held while no item has it.
    const auto old_submenu = platform::GObjectPtr<GtkWidget>::Ref(submenu_);
    // The submenu is detached before the old item is destroyed and reattached to the new item; a
    // new separator gets none and submenu_ is cleared.
    if (old_submenu) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_.get()), nullptr);
    g_signal_handlers_disconnect_by_data(widget_.get(), this);
    gtk_widget_destroy(widget_.get());
    GtkWidget* w = NewMenuItem();
    widget_ = platform::GObjectPtr<GtkWidget>::RefSink(w);
    gtk_widget_set_no_show_all(w, TRUE);
    if (old_submenu) {
      if (!separator_) gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), old_submenu.get());
      if (separator_) submenu_ = nullptr;
    }
    if (parent && GTK_IS_MENU_SHELL(parent)) gtk_menu_shell_insert(GTK_MENU_SHELL(parent), w, position);
    if (!separator_) gtk_label_set_text_with_mnemonic(GTK_LABEL(label_), Mnemonic(component_->caption()).c_str());
    ApplyVisible();
    ApplyImage();
  }

  void ApplyBounds() {
    Component& c = *component_;
    if (c.widget_kind() == WidgetKind::kForm) {
      // Form bounds are applied only with a positive size and a normal window state, so a
      // maximized or minimized window is not resized.
      if (c.window && c.bounds().width > 0 && c.bounds().height > 0 && c.window_state() == WindowStateKind::kNormal)
        c.window->SetBounds(c.bounds());
      return;
    }
    if (!widget_ || c.widget_kind() == WidgetKind::kMenuItem || c.widget_kind() == WidgetKind::kPopupMenu ||
        c.widget_kind() == WidgetKind::kMainMenu)
      return;
    // A size of 0 or less asks for the natural size (-1), and alignment frees the dimension the
    // dock stretches: a top-aligned panel of 300 by 40 requests -1 by 40.
    int width = c.bounds().width > 0 ? c.bounds().width : -1;
    int height = c.bounds().height > 0 ? c.bounds().height : -1;
    switch (c.align()) {
      case Align::kTop:
      case Align::kBottom:
        width = -1;
        break;
      case Align::kLeft:
      case Align::kRight:
        height = -1;
        break;
      case Align::kClient:
        width = height = -1;
        break;
      default:
        break;
    }
    gtk_widget_set_size_request(widget_.get(), width, height);
  }

  void ApplyVisible() {
    Component& c = *component_;
    if (!widget_ || c.widget_kind() == WidgetKind::kForm || c.widget_kind() == WidgetKind::kPopupMenu) return;
    gtk_widget_set_visible(widget_.get(), c.visible());
  }

  void ApplyImage() {
    Component& c = *component_;
    if (!image_) return;
    const Image* picture = nullptr;
    // An image component shows its own picture; other kinds index an image list found on the
    // component, then its parent, and for menu items any ancestor. No list or an out-of-range
    // index clears the image.
    if (c.widget_kind() == WidgetKind::kImage) {
      picture = &c.picture;
    } else {
      Component* list = c.images();
      if (!list && c.parent()) list = c.parent()->images();
      // A menu item shows the pictures of the menu it is in, at any depth.
      if (c.widget_kind() == WidgetKind::kMenuItem)
        for (Component* p = c.parent(); p && !list; p = p->parent()) list = p->images();
      if (list && c.image_index() >= 0 && c.image_index() < static_cast<int>(list->pictures.size()))
        picture = &list->pictures[static_cast<size_t>(c.image_index())];
    }
    platform::GObjectPtr<GdkPixbuf> pixbuf = picture ? PixbufOf(*picture) : platform::GObjectPtr<GdkPixbuf>();
    // Stretched images are scaled to the bounds, and only when both sides are positive.
    if (pixbuf && c.widget_kind() == WidgetKind::kImage && c.stretch && c.bounds().width > 0 && c.bounds().height > 0) {
      pixbuf = platform::GObjectPtr<GdkPixbuf>(
          gdk_pixbuf_scale_simple(pixbuf.get(), c.bounds().width, c.bounds().height, GDK_INTERP_BILINEAR));
    }
    gtk_image_set_from_pixbuf(GTK_IMAGE(image_), pixbuf.get());
    // Buttons and menu items hide the image when there is no picture, so no empty gap remains.
    if (c.widget_kind() == WidgetKind::kButton || c.widget_kind() == WidgetKind::kMenuItem)
      gtk_widget_set_visible(image_, pixbuf.get() != nullptr);
  }

  // Builds one CSS rule from the font (style bit 1 bold, bit 2 italic) and colours; backgrounds
  // apply only to panels, tool bars and pager pages. The rule is loaded into this peer's single
  // provider, which each target widget receives once, tracked in styled_.
  void ApplyStyle() {
    Component& c = *component_;
    if (!widget_ || c.widget_kind() == WidgetKind::kForm) return;
    std::string css = "* {";
    const FontState& f = c.font();
    if (!f.name.empty()) css += " font-family: \"" + CssSafe(f.name) + "\";";
    if (f.size > 0) css += " font-size: " + std::to_string(f.size) + "pt;";
    if (f.style & 1) css += " font-weight: bold;";
    if (f.style & 2) css += " font-style: italic;";
    if (const std::string fg = CssColor(f.color); !fg.empty()) css += " color: " + fg + ";";
    if (c.widget_kind() == WidgetKind::kPanel || c.widget_kind() == WidgetKind::kToolBar ||
        c.widget_kind() == WidgetKind::kToolPagerPage) {
      if (const std::string bg = CssColor(c.color()); !bg.empty()) css += " background-color: " + bg + ";";
    }
    css += " }";
    if (!css_) css_ = platform::GObjectPtr<GtkCssProvider>(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css_.get(), css.c_str(), -1, nullptr);
    for (GtkWidget* target : {widget_.get(), label_}) {
      if (!target || styled_.contains(target)) continue;
      gtk_style_context_add_provider(gtk_widget_get_style_context(target), GTK_STYLE_PROVIDER(css_.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      styled_.insert(target);
    }
  }

  // Drops quotes, backslashes, braces that close the rule, semicolons and control characters, so a
  // font name cannot end the string or rule: Ari"al; becomes Arial.
  static std::string CssSafe(const std::string& name) {
    std::string out;
    for (char ch : name)
      if (ch != '"' && ch != '\\' && ch != '}' && ch != ';' && static_cast<unsigned char>(ch) >= 0x20) out += ch;
    return out;
  }

  void ApplyState() {
    Component& c = *component_;
    switch (c.widget_kind()) {
      case WidgetKind::kForm: {
        GtkWindow* top = form_window_ ? GTK_WINDOW(form_window_) : nullptr;
        if (!top) return;
        // Maximizing deiconifies first, so a minimized window comes back maximized; the normal
        // state undoes both.
        if (c.window_state() == WindowStateKind::kMaximized) {
          gtk_window_deiconify(top);
          gtk_window_maximize(top);
        } else if (c.window_state() == WindowStateKind::kMinimized) {
          gtk_window_iconify(top);
        } else {
          gtk_window_unmaximize(top);
          gtk_window_deiconify(top);
        }
        break;
      }
      case WidgetKind::kToolPager:
        // An index outside the notebook's pages is ignored; syncing_ keeps this selection from
        // firing OnChange.
        if (c.tab_index() >= 0 && c.tab_index() < gtk_notebook_get_n_pages(GTK_NOTEBOOK(widget_.get()))) {
          syncing_ = true;
          gtk_notebook_set_current_page(GTK_NOTEBOOK(widget_.get()), c.tab_index());
          syncing_ = false;
        }
        break;
      default:
        break;
    }
  }

  Component* component_;
  platform::GObjectPtr<GtkWidget> widget_;
  platform::GObjectPtr<GtkCssProvider> css_;
  // Widgets that already have css_ added to their style context.
  std::set<GtkWidget*> styled_;
  GtkWidget* container_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* image_ = nullptr;
  // Created by AddChild for the first child item and attached to this item's widget.
  GtkWidget* submenu_ = nullptr;
  GtkWidget* form_window_ = nullptr;
  GtkWidget* menu_slot_ = nullptr;
  GtkWidget* top_dock_ = nullptr;
  GtkWidget* bottom_dock_ = nullptr;
  GtkWidget* left_dock_ = nullptr;
  GtkWidget* right_dock_ = nullptr;
  // Whether NewMenuItem last built a separator, compared with the caption in ApplyText.
  bool separator_ = false;
  bool syncing_ = false;
};

// Null for a null component or one whose peer is not a GtkPeer.
GtkPeer* PeerOf(Component* component) { return component ? dynamic_cast<GtkPeer*>(component->peer()) : nullptr; }

class GtkBackend final : public ComponentBackend {
 public:
  std::unique_ptr<ComponentPeer> CreatePeer(Component& component) override {
    return std::make_unique<GtkPeer>(component);
  }
};

}  // namespace

ComponentBackend& GtkComponentBackend() {
  static GtkBackend backend;
  return backend;
}

// Only windows backed by a native GTK window get the GTK backend.
ComponentBackend* BackendForWindow(Window& window) { return NativeWindow(window) ? &GtkComponentBackend() : nullptr; }

std::vector<MonitorArea> MonitorsOf(Window& window) {
  std::vector<MonitorArea> out;
  GtkWidget* top = NativeWindow(window);
  if (!top) {
    // Without a native window the result is a single area, the window's monitor rectangle, marked
    // primary.
    out.push_back(MonitorArea{window.MonitorRect(), true});
    return out;
  }
  GdkDisplay* display = gtk_widget_get_display(top);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    out.push_back(MonitorArea{Rect{area.x, area.y, area.width, area.height}, gdk_monitor_is_primary(monitor) != FALSE});
  }
  return out;
}

}  // namespace kestrune::ui
