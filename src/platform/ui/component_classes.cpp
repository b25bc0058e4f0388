// The component classes the shell knows and their published properties.
#include <algorithm>

#include "platform/ui/components.h"
#include "platform/ui/ui.h"

namespace kestrune::ui {
namespace {

// Builds, once per process, the registry of component classes the shell knows, each with a parent
// class, a widget kind, published properties and event names. A property pairs a PropType (its
// kind, its type name and, for enumerations and sets, the ordered identifiers) with a getter and a
// setter that work on a Component. Setters coerce the incoming PropValue through Int, Text or Ref,
// so a value of the wrong alternative becomes 0, empty text or null rather than failing.
// Properties are added to the class that declares them; subclasses only receive that class as
// their parent pointer. Many setters report the changed aspect through Notify or FontChanged after
// writing a field.
const PropType kInteger{PropKind::kInteger, "Integer", {}};
const PropType kColor{PropKind::kInteger, "TColor", {}};
const PropType kCursor{PropKind::kInteger, "TCursor", {}};
const PropType kImageIndex{PropKind::kInteger, "TImageIndex", {}};
const PropType kFontSize{PropKind::kInteger, "Integer", {}};
// BoolProp's getter yields 0 or 1, which index these identifiers in order: 0 is False, 1 is True.
const PropType kBoolean{PropKind::kEnumeration, "Boolean", {"False", "True"}};
const PropType kAlign{
    PropKind::kEnumeration, "TAlign", {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient", "alCustom"}};
const PropType kWindowState{PropKind::kEnumeration, "TWindowState", {"wsNormal", "wsMinimized", "wsMaximized"}};
const PropType kPagerBorder{
    PropKind::kEnumeration,
    "TscToolPagerBorderStyle",
    {"sctpbsFrame", "sctpbsLine", "sctpbsLine2", "sctpbsLineTopBottom", "sctpbsLine2TopBottom", "sctpbsNone"}};
// Both set types have four members; their setters mask incoming values with 0xF, so only the low
// four bits are kept.
const PropType kAnchors{PropKind::kSet, "TAnchors", {"akLeft", "akTop", "akRight", "akBottom"}};
const PropType kFontStyles{PropKind::kSet, "TFontStyles", {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"}};
const PropType kComponentName{PropKind::kString, "TComponentName", {}};
const PropType kCaption{PropKind::kString, "TCaption", {}};
const PropType kString{PropKind::kString, "string", {}};
const PropType kFontName{PropKind::kString, "TFontName", {}};
const PropType kFont{PropKind::kClass, "TFont", {}};
const PropType kImageList{PropKind::kClass, "TCustomImageList", {}};
const PropType kPopupMenu{PropKind::kClass, "TPopupMenu", {}};
const PropType kPage{PropKind::kClass, "TscToolPagerPage", {}};
const PropType kTabs{PropKind::kClass, "TscToolPagerTabs", {}};
const PropType kMenuItem{PropKind::kClass, "TMenuItem", {}};

// An integer alternative is returned as is and a double is truncated toward zero (3.9 gives 3,
// -3.9 gives -3); any other alternative gives 0.
int64_t Int(const PropValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  return 0;
}
// Any non-string alternative gives empty text, so setting a caption from a number clears it.
std::string Text(const PropValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}
// Any alternative other than a component pointer gives null, which the reference setters below
// treat as clearing the link.
Component* Ref(const PropValue& v) {
  if (auto* c = std::get_if<Component*>(&v)) return *c;
  return nullptr;
}
// Limits to plus or minus 1,000,000 before narrowing to int, so 5,000,000,000 becomes 1,000,000
// instead of wrapping.
int Clamp(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1000000, 1000000)); }

// Only the type's address is stored; every PropType passed in is a namespace-scope constant above,
// so the pointer stays valid for the program's life.
PropInfo Prop(std::string name, const PropType& type, std::function<PropValue(const Component&)> get,
              std::function<void(Component&, const PropValue&)> set) {
  PropInfo p;
  p.name = std::move(name);
  p.type = &type;
  p.get = std::move(get);
  p.set = std::move(set);
  return p;
}

// The member pointer selects one Rect field. The setter reads the whole bounds, replaces that
// field and writes them back through SetBounds, so setting Left to 10 keeps Top, Width and Height
// unchanged.
PropInfo BoundsProp(std::string name, int Rect::*field) {
  return Prop(
      std::move(name), kInteger, [field](const Component& c) { return PropValue(int64_t{c.bounds().*field}); },
      [field](Component& c, const PropValue& v) {
        Rect b = c.bounds();
        b.*field = Clamp(Int(v));
        c.SetBounds(b);
      });
}

// Built on the first call and kept in a function-local static, so every class whose Font property
// points here shares one list, and the returned reference stays valid.
const std::vector<PropInfo>& FontProperties() {
  static const std::vector<PropInfo> props = {
      Prop(
          "Name", kFontName, [](const Component& c) { return PropValue(c.font().name); },
          [](Component& c, const PropValue& v) {
            c.font().name = Text(v);
            c.FontChanged();
          }),
      Prop(
          "Size", kFontSize, [](const Component& c) { return PropValue(int64_t{c.font().size}); },
          [](Component& c, const PropValue& v) {
            // Clamped twice: first to the general plus or minus 1,000,000, then to plus or minus
            // 500 points.
            c.font().size = std::clamp(Clamp(Int(v)), -500, 500);
            c.FontChanged();
          }),
      Prop(
          "Height", kFontSize, [](const Component& c) { return PropValue(int64_t{-c.font().size * 96 / 72}); },
          [](Component& c, const PropValue& v) {
            // Either sign is accepted and only the magnitude is used: -12 or 12 gives 12 * 72 / 96
            // = 9. Integer division truncates, so 13 gives 936 / 96 = 9 and reading Height back
            // returns -12, not -13.
            const int h = std::clamp(Clamp(Int(v)), -700, 700);
            c.font().size = (h < 0 ? -h : h) * 72 / 96;
            c.FontChanged();
          }),
      Prop(
          "Color", kColor, [](const Component& c) { return PropValue(c.font().color); },
          [](Component& c, const PropValue& v) {
            c.font().color = Int(v);
            c.FontChanged();
          }),
      Prop(
          "Style", kFontStyles, [](const Component& c) { return PropValue(c.font().style); },
          [](Component& c, const PropValue& v) {
            // Keeps the four style bits named in kFontStyles and drops the rest.
            c.font().style = Int(v) & 0xF;
            c.FontChanged();
          }),
  };
  return props;
}

// Wraps a bool accessor pair: the getter reports 0 or 1, and the setter treats any nonzero integer
// as true, so 2 or -1 also set the flag.
PropInfo BoolProp(std::string name, std::function<bool(const Component&)> get,
                  std::function<void(Component&, bool)> set) {
  return Prop(
      std::move(name), kBoolean, [get](const Component& c) { return PropValue(int64_t{get(c) ? 1 : 0}); },
      [set](Component& c, const PropValue& v) { set(c, Int(v) != 0); });
}

PropInfo NameProp() {
  return Prop(
      "Name", kComponentName, [](const Component& c) { return PropValue(c.name()); },
      [](Component& c, const PropValue& v) { c.SetName(Text(v)); });
}
PropInfo TagProp() {
  return Prop(
      "Tag", kInteger, [](const Component& c) { return PropValue(c.tag); },
      [](Component& c, const PropValue& v) { c.tag = Int(v); });
}
PropInfo CaptionProp(std::string name = "Caption") {
  return Prop(
      std::move(name), kCaption, [](const Component& c) { return PropValue(c.caption()); },
      [](Component& c, const PropValue& v) { c.SetCaption(Text(v)); });
}
PropInfo HintProp() {
  return Prop(
      "Hint", kString, [](const Component& c) { return PropValue(c.hint()); },
      [](Component& c, const PropValue& v) { c.SetHint(Text(v)); });
}
PropInfo VisibleProp() {
  return BoolProp(
      "Visible",
      // A form is as visible as its window, which the tray and the shell hide and show.
      [](const Component& c) {
        return c.widget_kind() == WidgetKind::kForm && c.window ? c.window->IsVisible() : c.visible();
      },
      [](Component& c, bool b) { c.SetVisible(b); });
}
PropInfo EnabledProp() {
  return BoolProp(
      "Enabled", [](const Component& c) { return c.enabled(); }, [](Component& c, bool b) { c.SetEnabled(b); });
}
PropInfo ImageIndexProp() {
  return Prop(
      "ImageIndex", kImageIndex, [](const Component& c) { return PropValue(int64_t{c.image_index()}); },
      [](Component& c, const PropValue& v) { c.SetImageIndex(Clamp(Int(v))); });
}
// Accepts null, which clears the list, or a component of class TImageList; any other component is
// ignored silently, leaving the previous list in place.
PropInfo ImagesProp() {
  return Prop(
      "Images", kImageList, [](const Component& c) { return PropValue(c.images()); },
      [](Component& c, const PropValue& v) {
        Component* list = Ref(v);
        if (!list || list->Is("TImageList")) c.SetImages(list);
      });
}
// Same rule as Images: null clears the menu, a TPopupMenu is stored, and anything else is ignored
// without a change.
PropInfo PopupMenuProp() {
  return Prop(
      "PopupMenu", kPopupMenu, [](const Component& c) { return PropValue(c.popup_menu()); },
      [](Component& c, const PropValue& v) {
        Component* menu = Ref(v);
        if (!menu || menu->Is("TPopupMenu")) c.SetPopupMenu(menu);
      });
}

}  // namespace

// A function-local static, so the registry is built on first use, and C++ guarantees that this
// initialisation runs once even if threads race to it.
ComponentRegistry& ComponentRegistry::Default() {
  static ComponentRegistry registry;
  return registry;
}

// Each class is owned through a unique_ptr in classes_, and add returns the raw pointer for use as
// a later parent. Heap objects do not move when the vector grows, so those pointers stay valid; a
// parent must be added before its children.
ComponentRegistry::ComponentRegistry() {
  auto add = [this](std::string name, const ComponentClass* parent, WidgetKind kind) {
    classes_.push_back(std::make_unique<ComponentClass>(std::move(name), parent, kind));
    return classes_.back().get();
  };

  ComponentClass* component = add("TComponent", nullptr, WidgetKind::kNone);
  component->AddProperty(NameProp());
  component->AddProperty(TagProp());

  ComponentClass* control = add("TControl", component, WidgetKind::kNone);
  control->is_control_ = true;
  control->AddProperty(BoundsProp("Left", &Rect::x));
  control->AddProperty(BoundsProp("Top", &Rect::y));
  control->AddProperty(BoundsProp("Width", &Rect::width));
  control->AddProperty(BoundsProp("Height", &Rect::height));
  control->AddProperty(Prop(
      "Align", kAlign, [](const Component& c) { return PropValue(int64_t{static_cast<int>(c.align())}); },
      [](Component& c, const PropValue& v) {
        // Only 0 to 6, the seven kAlign identifiers, are applied; any other value is ignored and
        // the current alignment stays.
        const int64_t a = Int(v);
        if (a >= 0 && a <= 6) c.SetAlign(static_cast<Align>(a));
      }));
  control->AddProperty(Prop(
      "Anchors", kAnchors, [](const Component& c) { return PropValue(c.anchors); },
      [](Component& c, const PropValue& v) { c.anchors = Int(v) & 0xF; }));
  control->AddProperty(VisibleProp());
  control->AddProperty(EnabledProp());
  control->AddProperty(HintProp());
  control->AddProperty(BoolProp(
      "ShowHint", [](const Component& c) { return c.show_hint; },
      [](Component& c, bool b) {
        c.show_hint = b;
        c.Notify(Aspect::kHint);
      }));
  control->AddProperty(Prop(
      "Color", kColor, [](const Component& c) { return PropValue(c.color()); },
      [](Component& c, const PropValue& v) { c.SetColor(Int(v)); }));
  control->AddProperty(Prop(
      "Cursor", kCursor, [](const Component& c) { return PropValue(c.cursor); },
      [](Component& c, const PropValue& v) { c.cursor = Int(v); }));
  // Font has no value of its own: its getter returns an empty PropValue and it has no setter, so
  // its fields are reached only through sub_properties.
  PropInfo font = Prop(
      "Font", kFont, [](const Component&) { return PropValue(); }, nullptr);
  font.sub_properties = &FontProperties();
  control->AddProperty(font);
  control->AddProperty(PopupMenuProp());
  control->AddEvent("OnClick");

  ComponentClass* form = add("TForm", control, WidgetKind::kForm);
  form->AddProperty(CaptionProp());
  form->AddProperty(Prop(
      "WindowState", kWindowState,
      [](const Component& c) { return PropValue(int64_t{static_cast<int>(c.window_state())}); },
      [](Component& c, const PropValue& v) {
        // 1 selects minimized and 2 maximized. Every other value, including out-of-range ones such
        // as 7, falls back to normal, whereas Align ignores values out of range.
        const int64_t s = Int(v);
        c.SetWindowState(s == 1   ? WindowStateKind::kMinimized
                         : s == 2 ? WindowStateKind::kMaximized
                                  : WindowStateKind::kNormal);
      }));
  // Tfview adds no properties; it is registered as a form-kind subclass of TForm.
  add("Tfview", form, WidgetKind::kForm);

  ComponentClass* button = add("TscButton", control, WidgetKind::kButton);
  button->AddProperty(CaptionProp());
  button->AddProperty(ImageIndexProp());
  button->AddProperty(ImagesProp());
  button->AddProperty(BoolProp(
      "Down", [](const Component& c) { return c.checked(); }, [](Component& c, bool b) { c.SetChecked(b); }));

  ComponentClass* toolbar = add("TscToolBar", control, WidgetKind::kToolBar);
  toolbar->AddProperty(ImagesProp());
  toolbar->AddProperty(CaptionProp());

  ComponentClass* panel = add("TscPanel", control, WidgetKind::kPanel);
  panel->AddProperty(CaptionProp());
  ComponentClass* flow = add("TFlowPanel", control, WidgetKind::kFlowPanel);
  flow->AddProperty(CaptionProp());
  ComponentClass* group = add("TscToolGroupPanel", control, WidgetKind::kGroupPanel);
  group->AddProperty(CaptionProp());
  ComponentClass* page = add("TscToolPagerPage", control, WidgetKind::kToolPagerPage);
  page->AddProperty(CaptionProp());
  add("TBevel", control, WidgetKind::kBevel);
  ComponentClass* label = add("TLabel", control, WidgetKind::kLabel);
  label->AddProperty(CaptionProp());
  add("TscLabel", label, WidgetKind::kLabel);
  ComponentClass* image = add("TImage", control, WidgetKind::kImage);
  image->AddProperty(BoolProp(
      "Stretch", [](const Component& c) { return c.stretch; },
      [](Component& c, bool b) {
        c.stretch = b;
        c.Notify(Aspect::kImage);
      }));

  ComponentClass* pager = add("TscToolPager", control, WidgetKind::kToolPager);
  pager->AddProperty(Prop(
      "TabIndex", kInteger, [](const Component& c) { return PropValue(int64_t{c.tab_index()}); },
      [](Component& c, const PropValue& v) { c.SetTabIndex(Clamp(Int(v))); }));
  pager->AddProperty(Prop(
      "BorderStyle", kPagerBorder, [](const Component& c) { return PropValue(c.border_style); },
      [](Component& c, const PropValue& v) {
        // 0 to 5 match the six kPagerBorder identifiers; other values leave the border style
        // unchanged.
        if (Int(v) >= 0 && Int(v) <= 5) c.border_style = Int(v);
      }));
  pager->AddProperty(ImagesProp());
  // Read-only and valueless, like Font, but with no sub-properties attached.
  pager->AddProperty(Prop(
      "Tabs", kTabs, [](const Component&) { return PropValue(); }, nullptr));
  pager->AddEvent("OnChange");
  pager->AddEvent("OnGetTabDrawParams");

  // The tab's parent is TComponent, not TControl, so tabs get none of the bounds, Align or Font
  // properties.
  ComponentClass* tab = add("TscToolPagerTab", component, WidgetKind::kNone);
  tab->AddProperty(CaptionProp());
  tab->AddProperty(VisibleProp());
  tab->AddProperty(EnabledProp());
  tab->AddProperty(ImageIndexProp());
  tab->AddProperty(Prop(
      "Page", kPage, [](const Component& c) { return PropValue(c.page()); },
      [](Component& c, const PropValue& v) {
        Component* p = Ref(v);
        if (!p || p->Is("TscToolPagerPage")) c.SetPage(p);
      }));
  add("TscTabScrollButton", control, WidgetKind::kNone);

  ComponentClass* menu = add("TMenu", component, WidgetKind::kMainMenu);
  menu->AddProperty(ImagesProp());
  // Read-only; the getter hands back the menu component itself as the root of its items.
  // const_cast is needed because PropValue holds a non-const Component pointer.
  menu->AddProperty(Prop(
      "Items", kMenuItem, [](const Component& c) { return PropValue(const_cast<Component*>(&c)); }, nullptr));
  add("TMainMenu", menu, WidgetKind::kMainMenu);
  ComponentClass* popup = add("TPopupMenu", menu, WidgetKind::kPopupMenu);
  popup->AddProperty(BoolProp(
      "AutoPopup", [](const Component& c) { return c.auto_popup; }, [](Component& c, bool b) { c.auto_popup = b; }));
  popup->AddEvent("OnPopup");
  ComponentClass* item = add("TMenuItem", component, WidgetKind::kMenuItem);
  item->AddProperty(CaptionProp());
  item->AddProperty(BoolProp(
      "Checked", [](const Component& c) { return c.checked(); }, [](Component& c, bool b) { c.SetChecked(b); }));
  item->AddProperty(BoolProp(
      "Default", [](const Component& c) { return c.default_item; }, [](Component& c, bool b) { c.default_item = b; }));
  item->AddProperty(EnabledProp());
  item->AddProperty(VisibleProp());
  item->AddProperty(HintProp());
  item->AddProperty(ImageIndexProp());
  item->AddEvent("OnClick");

  ComponentClass* images = add("TImageList", component, WidgetKind::kNone);
  images->AddProperty(BoundsProp("Width", &Rect::width));
  images->AddProperty(BoundsProp("Height", &Rect::height));
  // Read-only count of the pictures the list holds; Width and Height reuse the bounds rectangle to
  // store the image size.
  images->AddProperty(Prop(
      "Count", kInteger, [](const Component& c) { return PropValue(static_cast<int64_t>(c.pictures.size())); },
      nullptr));

  ComponentClass* timer = add("TTimer", component, WidgetKind::kNone);
  timer->AddProperty(EnabledProp());
  timer->AddProperty(Prop(
      "Interval", kInteger, [](const Component& c) { return PropValue(int64_t{c.interval}); },
      [](Component& c, const PropValue& v) {
        // Negative intervals become 0; the change is reported as a state change.
        c.interval = std::clamp(Clamp(Int(v)), 0, 1000000);
        c.Notify(Aspect::kState);
      }));
  timer->AddEvent("OnTimer");

  ComponentClass* tray = add("TNewTrayIcon", component, WidgetKind::kNone);
  tray->AddProperty(HintProp());
  tray->AddProperty(VisibleProp());
  tray->AddProperty(EnabledProp());
  // The tray's own state: every change is told to the icon behind the component.
  tray->AddProperty(Prop(
      "PopupMenu", kPopupMenu, [](const Component& c) { return PropValue(c.popup_menu()); },
      [](Component& c, const PropValue& v) {
        Component* menu = Ref(v);
        // Unlike PopupMenuProp, a rejected value returns before anything changes, and an accepted
        // one, including null, is also reported through Notify.
        if (menu && !menu->Is("TPopupMenu")) return;
        c.SetPopupMenu(menu);
        c.Notify(Aspect::kState);
      }));
  // Builds a Boolean property over one TrayIconProps field chosen by member pointer; every setter
  // made here reports a state change after writing.
  auto tray_flag = [](std::string name, bool Component::TrayIconProps::*field) {
    return BoolProp(
        std::move(name), [field](const Component& c) { return c.tray.*field; },
        [field](Component& c, bool b) {
          c.tray.*field = b;
          c.Notify(Aspect::kState);
        });
  };
  tray->AddProperty(tray_flag("IconVisible", &Component::TrayIconProps::icon_visible));
  tray->AddProperty(tray_flag("MinimizeToTray", &Component::TrayIconProps::minimize_to_tray));
  tray->AddProperty(tray_flag("MinimizedOnStart", &Component::TrayIconProps::minimized_on_start));
  tray->AddProperty(tray_flag("PopupByLeftButton", &Component::TrayIconProps::popup_by_left_button));
  tray->AddProperty(tray_flag("CycleIcons", &Component::TrayIconProps::cycle_icons));
  tray->AddProperty(BoolProp(
      "ShowHint", [](const Component& c) { return c.show_hint; },
      [](Component& c, bool b) {
        c.show_hint = b;
        c.Notify(Aspect::kHint);
      }));
  tray->AddProperty(Prop(
      "IconIndex", kInteger, [](const Component& c) { return PropValue(int64_t{c.tray.icon_index}); },
      [](Component& c, const PropValue& v) {
        // Negative indexes become 0.
        c.tray.icon_index = std::max(0, Clamp(Int(v)));
        c.Notify(Aspect::kState);
      }));
  tray->AddProperty(Prop(
      "AnimateTimerInterval", kInteger, [](const Component& c) { return PropValue(int64_t{c.tray.animate_interval}); },
      [](Component& c, const PropValue& v) {
        c.tray.animate_interval = std::clamp(Clamp(Int(v)), 0, 1000000);
        c.Notify(Aspect::kState);
      }));
  // The main window reads its icon's Tag when it closes (1: hide to the tray instead).
  tray->AddProperty(Prop(
      "Tag", kInteger, [](const Component& c) { return PropValue(c.tag); },
      [](Component& c, const PropValue& v) {
        // Declared on this class itself; unlike the Tag on TComponent, this setter also reports a
        // state change.
        c.tag = Int(v);
        c.Notify(Aspect::kState);
      }));
  // Events are registered only by name here.
  for (const char* event : {"OnClick", "OnDblClick", "OnBalloonHintClick", "OnMinimizeTray", "OnRestoreFromTray",
                            "OnCycle", "OnMouseDown", "OnMouseUp", "OnMouseMove"})
    tray->AddEvent(event);

  // Both header properties are plain text fields; their setters store the text without reporting
  // any change.
  ComponentClass* chromium = add("TChromium", component, WidgetKind::kNone);
  chromium->AddProperty(Prop(
      "CustomHeaderName", kString, [](const Component& c) { return PropValue(c.custom_header_name); },
      [](Component& c, const PropValue& v) { c.custom_header_name = Text(v); }));
  chromium->AddProperty(Prop(
      "CustomHeaderValue", kString, [](const Component& c) { return PropValue(c.custom_header_value); },
      [](Component& c, const PropValue& v) { c.custom_header_value = Text(v); }));
}

}  // namespace kestrune::ui
