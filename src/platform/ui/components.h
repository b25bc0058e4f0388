// The component layer: components with published properties (name, type kind, type name,
// getter, setter), owner and parent trees, events, and the registry of classes by name. The
// model holds the state; a back end (GTK in gtk_components.cpp, a recording fake in tests)
// gives each component its native peer and is told what changed. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/ui.h"

namespace kestrune::ui {

class Component;
class ComponentClass;

// Kinds of property types.
enum class PropKind : uint8_t { kInteger, kChar, kEnumeration, kFloat, kString, kSet, kClass, kMethod, kInt64, kOther };

struct PropType {
  PropKind kind = PropKind::kInteger;
  std::string name;                // "Integer", "TColor", "Boolean", "TAlign", "TAnchors", ...
  std::vector<std::string> names;  // enumeration members by ordinal; set members by bit
};

// A property's value: integers, ordinals, characters, Booleans and sets (as a bit mask) are
// int64; floats double; strings UTF-8; class properties a component (or none).
using PropValue = std::variant<std::monostate, int64_t, double, std::string, Component*>;

struct PropInfo {
  std::string name;
  const PropType* type = nullptr;
  std::function<PropValue(const Component&)> get;
  std::function<void(Component&, const PropValue&)> set;
  // Class properties that are sub-objects (Font): their own properties, reached as "Font.Size".
  const std::vector<PropInfo>* sub_properties = nullptr;
};

// What an event tells its handler after the sender: a whole number, or a set as a bit mask (bit
// n for the member of ordinal n), as the mouse events give their button and shift state.
struct EventArgument {
  int64_t value = 0;
  bool set = false;
};

// What a back end is told when a component changed.
enum class Aspect : uint8_t {
  kText,
  kBounds,
  kVisible,
  kEnabled,
  kFont,
  kColor,
  kImage,
  kParent,
  kChildren,
  kState,
  kHint
};

enum class Align : uint8_t { kNone, kTop, kBottom, kLeft, kRight, kClient, kCustom };

// What kind of native peer a class needs.
enum class WidgetKind : uint8_t {
  kNone,  // not visual (image list, timer, tray icon, browser component)
  kForm,
  kButton,
  kToolBar,
  kPanel,
  kFlowPanel,
  kGroupPanel,
  kBevel,
  kLabel,
  kImage,
  kMainMenu,
  kPopupMenu,
  kMenuItem,
  kToolPager,
  kToolPagerPage,
};

class ComponentPeer {
 public:
  virtual ~ComponentPeer() = default;
  virtual void Changed(Component& component, Aspect aspect) = 0;
  // Pops a popup menu up at the pointer (popup menus only).
  virtual void Popup() {}
};

class ComponentBackend {
 public:
  virtual ~ComponentBackend() = default;
  virtual std::unique_ptr<ComponentPeer> CreatePeer(Component& component) = 0;
};

// What every component of one tree shares.
struct ComponentContext {
  Application* application = nullptr;   // timers; none: timers do not tick
  ComponentBackend* backend = nullptr;  // none: no native peers
};

struct FontState {
  std::string name = "Segoe UI";
  int size = 9;
  int64_t color = 0;  // clWindowText as BGR 0
  int64_t style = 0;  // fsBold 1, fsItalic 2, fsUnderline 4, fsStrikeOut 8
};

// The window placement of a form: the normal (not maximized) rectangle and the state.
enum class WindowStateKind : uint8_t { kNormal = 0, kMinimized = 1, kMaximized = 2 };

class Component : public std::enable_shared_from_this<Component> {
 public:
  using Ref = std::shared_ptr<Component>;
  Component(const ComponentClass& cls, ComponentContext context);
  virtual ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  const ComponentClass& component_class() const { return *class_; }
  bool Is(std::string_view class_name) const;  // the class or a descendant
  const ComponentContext& context() const { return context_; }
  WidgetKind widget_kind() const;
  ComponentPeer* peer() const { return peer_.get(); }

  // Owner tree: the owner frees what it owns; components are listed in index order.
  Component* owner() const { return owner_; }
  const std::vector<Ref>& components() const { return owned_; }
  // Takes the component into this one's list (moving it from its previous owner).
  void InsertComponent(const Ref& component);
  // Frees the component: removed from its owner and parent, its owned components with it.
  void Free();
  bool freed() const { return freed_; }

  // Parent tree (controls and menu items).
  Component* parent() const { return parent_; }
  const std::vector<Component*>& children() const { return children_; }
  void SetParent(Component* parent);

  // Published state. Setters tell the peer.
  const std::string& name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  int64_t tag = 0;
  const std::string& caption() const { return caption_; }
  void SetCaption(std::string caption);
  const std::string& hint() const { return hint_; }
  void SetHint(std::string hint);
  bool visible() const { return visible_; }
  void SetVisible(bool visible);
  bool enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  Rect bounds() const { return bounds_; }
  void SetBounds(const Rect& bounds);
  Align align() const { return align_; }
  void SetAlign(Align align);
  int64_t anchors = 3;  // akLeft, akTop
  int64_t color() const { return color_; }
  void SetColor(int64_t color);
  int64_t cursor = 0;
  bool show_hint = false;
  bool checked() const { return checked_; }
  void SetChecked(bool checked);
  FontState& font() { return font_; }
  const FontState& font() const { return font_; }
  void FontChanged() { Notify(Aspect::kFont); }
  int image_index() const { return image_index_; }
  void SetImageIndex(int index);
  Component* images() const { return images_.lock().get(); }
  void SetImages(Component* list);
  Component* popup_menu() const { return popup_menu_.lock().get(); }
  void SetPopupMenu(Component* menu);
  // Components that other components point at (images, popup menu, a tab's page).
  Component* Linked(const std::weak_ptr<Component>& link) const { return link.lock().get(); }

  // Pixels per inch the control's bounds and font are in; scaling moves them to another.
  int pixels_per_inch() const { return pixels_per_inch_; }
  void ScaleForPPI(int new_ppi);

  // Events: a handler per event name (OnClick, OnTimer, OnChange, ...).
  void SetEvent(std::string_view event, std::function<void()> handler);
  bool HasEvent(std::string_view event) const;
  // Runs the handler; false when none is set.
  bool Fire(std::string_view event);
  // The same with what the event tells beyond its sender: the handler reads the arguments
  // from event_arguments() while it runs.
  bool Fire(std::string_view event, std::vector<EventArgument> arguments);
  const std::vector<EventArgument>& event_arguments() const { return event_arguments_; }
  // A click as the user makes it: runs OnClick.
  void Click() { Fire("OnClick"); }

  // Class-specific state.
  // Timers.
  int interval = 1000;
  // Image lists: their pictures (index order) and the size they show at.
  std::vector<Image> pictures;
  int AddPicture(Image image);
  // Images (TImage).
  Image picture;
  void SetPicture(Image image);
  bool stretch = false;
  // Tool pager: its tabs (TscToolPagerTab, owned by the pager), the active tab, the border style.
  std::vector<Ref> tabs;
  int tab_index() const { return tab_index_; }
  void SetTabIndex(int index);
  int64_t border_style = 0;
  Component* AddTab(int index = -1);
  void DeleteTab(int index);
  // A tab's page.
  Component* page() const { return page_.lock().get(); }
  void SetPage(Component* page);
  // The pager a tab or page belongs to.
  Component* pager = nullptr;
  // Forms: window placement.
  WindowStateKind window_state() const { return window_state_; }
  void SetWindowState(WindowStateKind state);
  // What the window reports about itself (the user maximized it): no peer is told.
  void RecordWindowState(WindowStateKind state) { window_state_ = state; }
  void RecordTabIndex(int index) { tab_index_ = index; }
  // Normal bounds of a form (the rectangle it has when not maximized).
  Rect normal_bounds;
  BorderStyle border = BorderStyle::kSizeable;
  int position_rule = 0;  // 0 designed, 1 screen centre, 2 desktop centre
  // Forms: the window the form stands for.
  Window* window = nullptr;
  // Browser component: the request header sent with its requests.
  std::string custom_header_name;
  std::string custom_header_value;
  // Tray icons (TNewTrayIcon): how the icon acts and what it shows; the window that owns the
  // icon follows these through the component's peer. Enabled and Hint are the component's own.
  struct TrayIconProps {
    bool icon_visible = false;
    bool minimize_to_tray = true;
    bool minimized_on_start = false;
    bool popup_by_left_button = false;
    bool cycle_icons = false;
    int icon_index = 0;
    int animate_interval = 0;
  };
  TrayIconProps tray;
  // Menus: a popup menu shows itself on a tray's click only with AutoPopup; a tray's double
  // click runs the menu's Default item.
  bool auto_popup = true;
  bool default_item = false;

  // Tells the peer; timers (re)start when their state changes.
  void Notify(Aspect aspect);
  // Creates the native peer once the component is set up (the registry's Create does it).
  void AttachPeer();
  // A peer for a non-visual component that its window drives itself (the main window's tray
  // icon); it is told every change as a native peer is.
  void SetPeer(std::unique_ptr<ComponentPeer> peer) { peer_ = std::move(peer); }
  // The owner of the form that owns the tree (the root of the owner chain).
  Component* Root();

 private:
  void Detach();
  void UpdateTimer();

  const ComponentClass* class_;
  ComponentContext context_;
  std::unique_ptr<ComponentPeer> peer_;
  Component* owner_ = nullptr;
  std::vector<Ref> owned_;
  Component* parent_ = nullptr;
  std::vector<Component*> children_;
  bool freed_ = false;
  std::string name_;
  std::string caption_;
  std::string hint_;
  bool visible_ = true;
  bool enabled_ = true;
  bool checked_ = false;
  Rect bounds_;
  Align align_ = Align::kNone;
  int64_t color_ = -16777201;  // clBtnFace
  FontState font_;
  int image_index_ = -1;
  std::weak_ptr<Component> images_;
  std::weak_ptr<Component> popup_menu_;
  std::weak_ptr<Component> page_;
  int tab_index_ = -1;
  int pixels_per_inch_ = 96;
  WindowStateKind window_state_ = WindowStateKind::kNormal;
  std::map<std::string, std::function<void()>, std::less<>> events_;
  std::vector<EventArgument> event_arguments_;
  std::unique_ptr<Timer> timer_;
};

class ComponentClass {
 public:
  ComponentClass(std::string name, const ComponentClass* parent, WidgetKind kind);
  const std::string& name() const { return name_; }
  const ComponentClass* parent() const { return parent_; }
  WidgetKind widget_kind() const { return kind_; }
  bool InheritsFrom(std::string_view class_name) const;
  bool is_control() const { return is_control_; }

  void AddProperty(PropInfo info);
  void AddEvent(std::string name);
  // Case-insensitive, the class's own first, then its ancestors'.
  const PropInfo* FindProperty(std::string_view name) const;
  // Every published property, ancestors' first.
  std::vector<const PropInfo*> Properties() const;
  std::vector<std::string> Events() const;
  bool HasEvent(std::string_view name) const;

 private:
  friend class ComponentRegistry;
  std::string name_;
  const ComponentClass* parent_;
  WidgetKind kind_;
  bool is_control_ = false;
  std::vector<PropInfo> properties_;
  std::vector<std::string> events_;
};

// The classes by name. The component classes the shell knows are registered at start.
class ComponentRegistry {
 public:
  static ComponentRegistry& Default();
  const ComponentClass* Find(std::string_view name) const;
  std::vector<const ComponentClass*> Classes() const;
  // A new component of the class, owned by owner (when given; the context comes from the
  // owner then) and, for controls, parented to it when it is a control or form.
  Component::Ref Create(const ComponentClass& cls, Component* owner, ComponentContext context = {}) const;
  Component::Ref Create(std::string_view class_name, Component* owner, ComponentContext context = {}) const;

 private:
  ComponentRegistry();
  std::vector<std::unique_ptr<ComponentClass>> classes_;
};

// The root component of a window: a form of the given class ("Tfview" for the main window).
// Its native peer wraps the window (GTK: its toplevel; other back ends: nothing).
Component::Ref CreateFormComponent(const ComponentContext& context, Window* window, std::string_view class_name,
                                   std::string name);
// The back end of the GTK windows (the native peers are GTK widgets).
ComponentBackend& GtkComponentBackend();
// The back end for components on this window: GTK for a GTK window, none for other back ends'.
ComponentBackend* BackendForWindow(Window& window);

// The monitors of the window's screen (the fake back end's window gives its one monitor).
struct MonitorArea {
  Rect rect;
  bool primary = false;
};
std::vector<MonitorArea> MonitorsOf(Window& window);
// Whether the point lies on a monitor (no fallback to the nearest one).
bool IsPointOnMonitor(const std::vector<MonitorArea>& monitors, int x, int y);

// Property paths ("Caption", "Font.Size"): the property info and the component it applies to.
const PropInfo* FindPropertyPath(const Component& component, std::string_view path);
// Paths through indexed items as well: "Items[2].Caption" (a sub-item of a menu or menu item),
// "Tabs[0].Caption" or "Tabs.Items[0].Caption" (a tool pager's tab), "Components[1].Tag" (an
// owned component), "Controls[0].Width" (a child control), "Items.X" (a menu's items are the
// menu). Both null when the path names no property.
struct PropertyTarget {
  Component* component = nullptr;
  const PropInfo* property = nullptr;
};
PropertyTarget ResolvePropertyPath(Component& component, std::string_view path);

// Text conversions by type kind. SetPropFromText returns false (and leaves the property as it
// was) when the text does not convert or the kind takes no text.
bool SetPropFromText(Component& component, const PropInfo& property, std::string_view text);
std::string GetPropAsText(const Component& component, const PropInfo& property);
// Colour and cursor identifiers (clRed, crHandPoint) and their values.
std::optional<int64_t> ColorFromIdent(std::string_view ident);
std::optional<int64_t> CursorFromIdent(std::string_view ident);
// Set notation: "[akLeft,akTop]" or "akLeft, akTop" to a bit mask; nothing for an unknown name.
std::optional<int64_t> SetFromText(const PropType& type, std::string_view text);
std::string SetToText(const PropType& type, int64_t bits);
// Case-insensitive comparison of names with the Windows-1252 folding of the Latin letters.
bool SameName(std::string_view a, std::string_view b);

}  // namespace kestrune::ui
