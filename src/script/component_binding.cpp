/*
 * Builds the script classes for the UI components and binds script objects and events to
 * components. On first use, one static ScriptClasses walks the component registry, making a script
 * class per component class from its property table, its events and members added by class name,
 * plus the TFont, TPicture and TscToolPagerTabs classes. Scripts reach a component through a
 * ComponentObject that WrapComponent caches per component, and ComponentOf maps back. Events
 * become closures on the component that call a script routine with the sender and the event's
 * arguments. DefineComponentClasses or InstallToolPagerLibrary must run on an engine before its
 * scripts can name these classes.
 */
#include "script/component_binding.h"

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "platform/scripter/debug_log.h"
#include "platform/scripter/errors.h"
#include "platform/scripter/nodes.h"
#include "platform/ui/image.h"
#include "script/main_form_members.h"
#include "script/script_calls.h"

namespace kestrune {
namespace {

using scripter::Args;
using scripter::CallContext;
using scripter::HostClass;
using scripter::HostMethod;
using scripter::HostProperty;
using scripter::ObjectRef;
using scripter::Variant;

// One handler for the whole process, empty until SetComponentEventErrorHandler sets it.
std::function<void(const std::string&)>& EventErrorHandler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}
// Used by TPicture.LoadFromFile and TImageList.AddFromFile; while it is empty they get no bytes
// and raise a decode error.
std::function<std::string(const std::string&)>& FileReader() {
  static std::function<std::string(const std::string&)> reader;
  return reader;
}

// Raised as a script exception of class EScriptError, so a script's try block can catch it.
[[noreturn]] void Raise(const std::string& message) { throw scripter::ScriptRaise("EScriptError", message); }

// A sub-object of a component (its Font, an image's Picture): properties that act on the component.
class SubObject : public scripter::Object {
 public:
  // Holds the component only weakly: a Font or Picture object kept by a script never keeps its
  // component alive.
  SubObject(const HostClass* cls, const ui::Component::Ref& owner) : Object(cls), owner_(owner) {}
  ui::Component& Get() const {
    auto c = owner_.lock();
    // A component can still exist yet be freed; either case raises instead of touching it.
    if (!c || c->freed()) Raise("The component of this object has been freed");
    return *c;
  }

 private:
  std::weak_ptr<ui::Component> owner_;
};

// The tab collection of a tool pager.
class TabsObject : public SubObject {
 public:
  using SubObject::SubObject;
};

ui::Component& Self(const ObjectRef& self) {
  // A sub-object resolves to its owner, so Font's properties act on the component that owns the
  // font.
  if (auto* c = dynamic_cast<ComponentObject*>(self.get())) return c->Get();
  if (auto* s = dynamic_cast<SubObject*>(self.get())) return s->Get();
  Raise("Not a component");
}

Variant ToVariant(const ui::PropType& type, const ui::PropValue& value) {
  if (auto* i = std::get_if<int64_t>(&value)) {
    // Only an enumeration named Boolean becomes a script boolean; every other integer is narrowed
    // to 32 bits.
    if (type.kind == ui::PropKind::kEnumeration && type.name == "Boolean") return Variant(*i != 0);
    return Variant(static_cast<int32_t>(*i));
  }
  if (auto* d = std::get_if<double>(&value)) return Variant(*d);
  if (auto* s = std::get_if<std::string>(&value)) return Variant::FromUtf8(*s);
  if (auto* c = std::get_if<ui::Component*>(&value)) return ComponentVariant(*c);
  return Variant();
}

ui::PropValue FromVariant(const ui::PropType& type, const Variant& value) {
  switch (type.kind) {
    case ui::PropKind::kInteger:
    case ui::PropKind::kChar:
    case ui::PropKind::kInt64:
      // A TColor given as a string is looked up by name; a name ColorFromIdent does not know falls
      // through to the number conversion.
      if (value.IsString() && type.name == "TColor") {
        if (auto c = ui::ColorFromIdent(value.ToUtf8())) return *c;
      }
      return int64_t{value.ToInt32()};
    case ui::PropKind::kEnumeration:
      if (type.name == "Boolean") return int64_t{value.ToBoolean() ? 1 : 0};
      if (value.IsString()) {
        const std::string text = value.ToUtf8();
        // Matched by name to its position in the type's names list, which is the stored ordinal.
        for (size_t i = 0; i < type.names.size(); ++i)
          if (ui::SameName(type.names[i], text)) return static_cast<int64_t>(i);
      }
      return int64_t{value.ToInt32()};
    case ui::PropKind::kSet:
      if (value.IsString()) {
        if (auto bits = ui::SetFromText(type, value.ToUtf8())) return *bits;
        Raise("Invalid property value for " + type.name + ": " + value.ToUtf8());
      }
      // An array of ordinals becomes a bit mask: [0, 2] gives 5. Ordinals outside 0 to 62 are
      // skipped.
      if (value.IsArray()) {
        int64_t bits = 0;
        for (const Variant& item : value.AsArray()->items) {
          const int32_t bit = item.ToInt32();
          if (bit >= 0 && bit < 63) bits |= int64_t{1} << bit;
        }
        return bits;
      }
      return int64_t{value.ToInt32()};
    case ui::PropKind::kFloat:
      return value.ToDouble();
    case ui::PropKind::kString:
      return value.ToUtf8();
    case ui::PropKind::kClass:
      // A value that is not a live component sets the property to null.
      return ComponentOf(value);
    default:
      return {};
  }
}

HostProperty PropertyFor(const ui::PropInfo& info, const HostClass* sub_class) {
  HostProperty p;
  p.name = info.name;
  const ui::PropInfo* pi = &info;
  // A sub-object property gets only a getter, and each read makes a new sub-object bound to the
  // same component.
  if (sub_class) {
    p.getter = [sub_class](CallContext&, const ObjectRef& self, Args&) {
      ui::Component& c = Self(self);
      return Variant(ObjectRef(std::make_shared<SubObject>(sub_class, c.shared_from_this())));
    };
    return p;
  }
  // The PropInfo is captured by address, so it must stay in place while the script classes exist;
  // a property without get or set is write-only or read-only.
  if (pi->get)
    p.getter = [pi](CallContext&, const ObjectRef& self, Args&) { return ToVariant(*pi->type, pi->get(Self(self))); };
  if (pi->set)
    p.setter = [pi](CallContext&, const ObjectRef& self, Args&, const Variant& value) {
      pi->set(Self(self), FromVariant(*pi->type, value));
    };
  return p;
}

void ReportEventError(const std::string& message) {
  if (EventErrorHandler()) {
    EventErrorHandler()(message);
  } else {
    // With no handler set, the message goes only to the debug log.
    scripter::DebugLog("event handler failed: " + message);
  }
}

// A set argument as scripts hold sets: the ordinals of its members.
Variant EventArgumentVariant(const ui::EventArgument& argument) {
  if (!argument.set) return Variant(static_cast<int32_t>(argument.value));
  std::vector<Variant> members;
  // Value 5 gives [0, 2]; bits 63 and up are left out.
  for (int32_t bit = 0; bit < 63; ++bit)
    if ((argument.value >> bit) & 1) members.emplace_back(bit);
  return scripter::MakeArray(std::move(members));
}

// The component is the first argument of a routine that declares one; what the event tells
// beyond it (a mouse event's button, shift state and position) follows, as far as the routine
// declares parameters for it.
void RunEventRoutine(scripter::Engine& engine, const scripter::Routine& r, ui::Component& sender) {
  std::vector<Variant> args;
  // Arguments stop at the routine's parameter count: a two-parameter routine on a mouse event gets
  // the sender and the button only.
  if (!r.params.empty()) args.push_back(ComponentVariant(&sender));
  for (const ui::EventArgument& argument : sender.event_arguments()) {
    if (args.size() >= r.params.size()) break;
    args.push_back(EventArgumentVariant(argument));
  }
  try {
    engine.CallRoutine(r, args);
  } catch (const std::exception& e) {
    const std::string text = ReportScriptError("an event handler failed", e);
    // The error is reported through the handler only; with none set it is not passed on further.
    if (EventErrorHandler()) EventErrorHandler()(text);
  }
}

HostProperty EventProperty(const std::string& event) {
  HostProperty p;
  p.name = event;
  p.kind = scripter::PropertyKind::kEvent;
  // Reading an event property always gives an empty value.
  p.getter = [](CallContext&, const ObjectRef&, Args&) { return Variant(); };
  p.setter = [event](CallContext&, const ObjectRef& self, Args&, const Variant& handler) {
    ui::Component& component = Self(self);
    ObjectRef routine = handler.IsObject() ? handler.AsObject() : nullptr;
    // Assigning anything that is not an object (nil included) removes the handler.
    if (!routine) {
      component.SetEvent(event, nullptr);
      return;
    }
    if (!dynamic_cast<scripter::RoutineRefObject*>(routine.get())) Raise("An event handler must be a routine");
    // The closure keeps the component weakly, since it is stored in that component, and it does
    // nothing once the routine, its engine or the component is gone.
    std::weak_ptr<ui::Component> weak = component.shared_from_this();
    component.SetEvent(event, [routine, weak] {
      auto* ref = static_cast<scripter::RoutineRefObject*>(routine.get());
      const scripter::Routine* r = ref->routine();
      scripter::Engine* engine = ref->engine();
      auto sender = weak.lock();
      if (!r || !engine || !sender) return;
      RunEventRoutine(*engine, *r, *sender);
    });
  };
  return p;
}

// Wraps a script method; `is_class` makes it callable on the class itself, as Create is.
HostMethod Method(std::string name, int min_args, int max_args,
                  std::function<Variant(CallContext&, const ObjectRef&, Args&)> body, bool is_class = false) {
  HostMethod m;
  m.name = std::move(name);
  m.min_args = min_args;
  m.max_args = max_args;
  m.is_class_method = is_class;
  m.body = std::move(body);
  return m;
}

// Declared here for Constructor; defined after ScriptClasses, which it reads.
const ui::ComponentClass* ComponentClassOf(const HostClass* cls);

// The constructor every component class shares: Create(AOwner) makes an instance of the class the
// script named (a descendant's name gives the descendant).
HostMethod Constructor() {
  return Method(
      "Create", 0, 1,
      [](CallContext&, const ObjectRef& self, Args& args) -> Variant {
        const HostClass* target = nullptr;
        // Called as TButton.Create, self is a class reference and its target names the class; a
        // descendant's script class reaches its component class through ComponentClassOf.
        if (auto* ref = dynamic_cast<scripter::ClassRefObject*>(self.get())) target = ref->target();
        const ui::ComponentClass* cls = ComponentClassOf(target ? target : self->host_class());
        if (!cls) Raise("Not a component class");
        // A tab is made only through its tab collection: the argument must be a TabsObject, and
        // the tab comes from its pager's AddTab.
        if (cls->InheritsFrom("TscToolPagerTab")) {
          if (!args.empty())
            if (auto* tabs = dynamic_cast<TabsObject*>(args[0].ToObject().get()))
              return ComponentVariant(tabs->Get().AddTab());
          Raise("A tool pager tab is created by its tab collection");
        }
        // No argument, or one that is not a live component, gives a component with no owner, which
        // its wrapper then keeps alive.
        ui::Component* owner = args.empty() ? nullptr : ComponentOf(args[0]);
        auto created = ui::ComponentRegistry::Default().Create(*cls, owner);
        return Variant(WrapComponent(created.get()));
      },
      true);
}

Variant FreeComponent(CallContext&, const ObjectRef& self, Args&) {
  // Free on a component that is gone does nothing.
  if (auto* c = dynamic_cast<ComponentObject*>(self.get()))
    if (auto component = c->Lock()) component->Free();
  return Variant();
}

// Out-of-range indexes raise EListError, as a script list would.
ui::Component* ChildAt(ui::Component& c, int index) {
  if (index < 0 || index >= static_cast<int>(c.children().size()))
    throw scripter::ScriptRaise("EListError", "List index out of bounds (" + std::to_string(index) + ")");
  return c.children()[static_cast<size_t>(index)];
}

// Menu items and menus: Add, Insert, Delete, Clear, Count, Items[i]. A menu's Items is the menu
// itself (its root item); indexing it reaches the items through the menu's default property.
void AddMenuMembers(HostClass& cls, bool is_menu) {
  cls.AddMethod(Method("Add", 1, 1, [](CallContext&, const ObjectRef& self, Args& args) {
    ui::Component& menu = Self(self);
    ui::Component* item = ComponentOf(args[0]);
    if (!item || !item->Is("TMenuItem")) Raise("Add needs a menu item");
    // Reparenting the item makes it the menu's last child.
    item->SetParent(&menu);
    return Variant();
  }));
  cls.AddMethod(Method("Insert", 2, 2, [](CallContext&, const ObjectRef& self, Args& args) {
    ui::Component& menu = Self(self);
    ui::Component* item = ComponentOf(args[1]);
    if (!item || !item->Is("TMenuItem")) Raise("Insert needs a menu item");
    // Items after the index move behind the new one.
    const int index = args[0].ToInt32();
    std::vector<ui::Component*> after;
    // A negative index counts as 0. For children A, B, C, Insert(1, X) collects B and C, adds X,
    // then detaches and re-adds B and C, giving A, X, B, C; the loop counts on SetParent adding a
    // child last.
    for (size_t i = static_cast<size_t>(std::max(0, index)); i < menu.children().size(); ++i)
      after.push_back(menu.children()[i]);
    item->SetParent(&menu);
    for (ui::Component* moved : after) {
      moved->SetParent(nullptr);
      moved->SetParent(&menu);
    }
    return Variant();
  }));
  cls.AddMethod(Method("Delete", 1, 1, [](CallContext&, const ObjectRef& self, Args& args) {
    // Delete only detaches the item; it is not freed.
    ChildAt(Self(self), args[0].ToInt32())->SetParent(nullptr);
    return Variant();
  }));
  cls.AddMethod(Method("Clear", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
    // Iterates over a copy, since freeing a child changes the list being walked.
    for (ui::Component* child : std::vector<ui::Component*>(Self(self).children())) child->Free();
    return Variant();
  }));
  HostProperty count;
  count.name = "Count";
  count.getter = [](CallContext&, const ObjectRef& self, Args&) {
    return Variant(static_cast<int32_t>(Self(self).children().size()));
  };
  cls.AddProperty(count);
  HostProperty items;
  // A menu's indexed default property is Item, a menu item's Items, so both menu[i] and item[i]
  // reach the children.
  items.name = is_menu ? "Item" : "Items";
  items.index_count = 1;
  items.is_default = true;
  items.getter = [](CallContext&, const ObjectRef& self, Args& idx) {
    return ComponentVariant(ChildAt(Self(self), idx[0].ToInt32()));
  };
  cls.AddProperty(items);
}

ui::Component& PagerOf(const ObjectRef& self) {
  ui::Component& c = Self(self);
  if (!c.Is("TscToolPager")) Raise("Not a tool pager");
  return c;
}

ui::Component* TabAt(ui::Component& pager, int index) {
  if (index < 0 || index >= static_cast<int>(pager.tabs.size()))
    throw scripter::ScriptRaise("EListError", "List index out of bounds (" + std::to_string(index) + ")");
  return pager.tabs[static_cast<size_t>(index)].get();
}

// The next or previous visible and enabled tab from the active one.
void StepTab(ui::Component& pager, int from, int step) {
  const int count = static_cast<int>(pager.tabs.size());
  // Starting from -1 with step 1 finds the first usable tab, from the tab count with step -1 the
  // last; when none is visible and enabled, the active tab stays as it was.
  for (int i = from + step; i >= 0 && i < count; i += step) {
    ui::Component& tab = *pager.tabs[static_cast<size_t>(i)];
    if (tab.visible() && tab.enabled()) {
      pager.SetTabIndex(i);
      return;
    }
  }
}

struct ScriptClasses {
  // Owns the script classes built for component classes; `to_component` maps them back.
  std::unordered_map<const ui::ComponentClass*, std::unique_ptr<HostClass>> by_component;
  std::unordered_map<const HostClass*, const ui::ComponentClass*> to_component;
  std::unique_ptr<HostClass> font;
  std::unique_ptr<HostClass> picture;
  std::unique_ptr<HostClass> tabs;
  // Registration order, used by DefineClass so each parent is defined before its children.
  std::vector<const HostClass*> ordered;

  ScriptClasses() {
    font = std::make_unique<HostClass>("TFont", &scripter::TObjectClass());
    const ui::ComponentClass* control = ui::ComponentRegistry::Default().Find("TControl");
    // TFont's properties are the sub-properties of TControl's Font; without TControl or that
    // property, TFont has none.
    if (const ui::PropInfo* f = control ? control->FindProperty("Font") : nullptr)
      for (const ui::PropInfo& sub : *f->sub_properties) font->AddProperty(PropertyFor(sub, nullptr));
    picture = std::make_unique<HostClass>("TPicture", &scripter::TObjectClass());
    picture->AddMethod(Method("LoadFromFile", 1, 1, [](CallContext&, const ObjectRef& self, Args& args) {
      ui::Component& image = Self(self);
      const std::string path = args[0].ToUtf8();
      const std::string bytes = FileReader() ? FileReader()(path) : std::string();
      std::string problem;
      auto decoded = ui::DecodeImage(bytes, &problem);
      if (!decoded) Raise("Cannot load the picture " + path + (problem.empty() ? "" : ": " + problem));
      image.SetPicture(std::move(*decoded));
      return Variant();
    }));
    tabs = std::make_unique<HostClass>("TscToolPagerTabs", &scripter::TObjectClass());
    BuildTabs();

    for (const ui::ComponentClass* cls : ui::ComponentRegistry::Default().Classes()) {
      // at() throws unless the registry lists every parent before its descendants.
      const HostClass* parent = cls->parent() ? by_component.at(cls->parent()).get() : &scripter::TObjectClass();
      auto host = std::make_unique<HostClass>(cls->name(), parent);
      for (const ui::PropInfo* info : cls->Properties()) {
        // Inherited properties come from the parent's script class.
        if (cls->parent() && cls->parent()->FindProperty(info->name) == info) continue;
        if (info->name == "Font") {
          host->AddProperty(PropertyFor(*info, font.get()));
        } else if (info->name == "Tabs") {
          host->AddProperty(PropertyFor(*info, tabs.get()));
        } else {
          host->AddProperty(PropertyFor(*info, nullptr));
        }
      }
      for (const std::string& event : cls->Events())
        if (!cls->parent() || !cls->parent()->HasEvent(event)) host->AddProperty(EventProperty(event));
      AddMembers(*cls, *host);
      to_component[host.get()] = cls;
      ordered.push_back(host.get());
      by_component[cls] = std::move(host);
    }
  }

  void BuildTabs() {
    tabs->AddMethod(Method(
        "Create", 1, 1,
        [this](CallContext&, const ObjectRef&, Args& args) {
          ui::Component* pager = ComponentOf(args[0]);
          if (!pager || !pager->Is("TscToolPager")) Raise("TscToolPagerTabs.Create needs a tool pager");
          return Variant(ObjectRef(std::make_shared<TabsObject>(tabs.get(), pager->shared_from_this())));
        },
        true));
    tabs->AddMethod(Method(
        "Add", 0, 0, [](CallContext&, const ObjectRef& self, Args&) { return ComponentVariant(Self(self).AddTab()); }));
    tabs->AddMethod(Method("Insert", 1, 1, [](CallContext&, const ObjectRef& self, Args& args) {
      ui::Component& pager = Self(self);
      const int index = args[0].ToInt32();
      // The index may equal the tab count, which appends at the end.
      if (index < 0 || index > static_cast<int>(pager.tabs.size()))
        throw scripter::ScriptRaise("EListError", "List index out of bounds (" + std::to_string(index) + ")");
      return ComponentVariant(pager.AddTab(index));
    }));
    tabs->AddMethod(Method("Delete", 1, 1, [](CallContext&, const ObjectRef& self, Args& args) {
      ui::Component& pager = Self(self);
      // Checked first so that a bad index raises EListError before DeleteTab is called.
      TabAt(pager, args[0].ToInt32());
      pager.DeleteTab(args[0].ToInt32());
      return Variant();
    }));
    HostProperty count;
    count.name = "Count";
    count.getter = [](CallContext&, const ObjectRef& self, Args&) {
      return Variant(static_cast<int32_t>(Self(self).tabs.size()));
    };
    tabs->AddProperty(count);
    HostProperty items;
    items.name = "Items";
    items.index_count = 1;
    items.is_default = true;
    items.getter = [](CallContext&, const ObjectRef& self, Args& idx) {
      return ComponentVariant(TabAt(Self(self), idx[0].ToInt32()));
    };
    // Assigning Items[i] copies the source tab's fields into the tab at i; the tab objects stay
    // where they are.
    items.setter = [](CallContext&, const ObjectRef& self, Args& idx, const Variant& value) {
      ui::Component* target = TabAt(Self(self), idx[0].ToInt32());
      ui::Component* source = ComponentOf(value);
      if (!source || !source->Is("TscToolPagerTab")) Raise("Items needs a tool pager tab");
      AssignTab(*target, *source);
    };
    tabs->AddProperty(items);
  }

  static void AssignTab(ui::Component& target, const ui::Component& source) {
    // Assigning a tab to itself does nothing.
    if (&target == &source) return;
    target.SetCaption(source.caption());
    target.SetVisible(source.visible());
    target.SetEnabled(source.enabled());
    target.SetImageIndex(source.image_index());
    target.SetPage(source.page());
  }

  void AddMembers(const ui::ComponentClass& cls, HostClass& host) const {
    const std::string& name = cls.name();
    // Members are added by exact class name, so descendants get them through their parent script
    // class.
    if (name == "TComponent") {
      host.AddMethod(Constructor());
      host.AddMethod(Method("Free", 0, 0, FreeComponent));
      host.AddMethod(Method("Destroy", 0, 0, FreeComponent));
      HostProperty owner;
      owner.name = "Owner";
      owner.getter = [](CallContext&, const ObjectRef& self, Args&) { return ComponentVariant(Self(self).owner()); };
      host.AddProperty(owner);
      HostProperty count;
      count.name = "ComponentCount";
      count.getter = [](CallContext&, const ObjectRef& self, Args&) {
        return Variant(static_cast<int32_t>(Self(self).components().size()));
      };
      host.AddProperty(count);
      HostProperty components;
      components.name = "Components";
      components.index_count = 1;
      components.getter = [](CallContext&, const ObjectRef& self, Args& idx) {
        ui::Component& c = Self(self);
        const int i = idx[0].ToInt32();
        if (i < 0 || i >= static_cast<int>(c.components().size()))
          throw scripter::ScriptRaise("EListError", "List index out of bounds (" + std::to_string(i) + ")");
        return ComponentVariant(c.components()[static_cast<size_t>(i)].get());
      };
      host.AddProperty(components);
      // Names compare with SameName; no match gives a null value.
      host.AddMethod(Method("FindComponent", 1, 1, [](CallContext&, const ObjectRef& self, Args& args) {
        const std::string wanted = args[0].ToUtf8();
        for (auto& c : Self(self).components())
          if (ui::SameName(c->name(), wanted)) return ComponentVariant(c.get());
        return ComponentVariant(nullptr);
      }));
    } else if (name == "TControl") {
      HostProperty parent;
      parent.name = "Parent";
      parent.getter = [](CallContext&, const ObjectRef& self, Args&) { return ComponentVariant(Self(self).parent()); };
      parent.setter = [](CallContext&, const ObjectRef& self, Args&, const Variant& value) {
        ui::Component* p = ComponentOf(value);
        // Nil is allowed and detaches the control; a non-control parent raises.
        if (p && !p->component_class().is_control()) Raise("The parent of a control must be a control");
        Self(self).SetParent(p);
      };
      host.AddProperty(parent);
      host.AddMethod(Method("SetBounds", 4, 4, [](CallContext&, const ObjectRef& self, Args& a) {
        Self(self).SetBounds(ui::Rect{a[0].ToInt32(), a[1].ToInt32(), a[2].ToInt32(), a[3].ToInt32()});
        return Variant();
      }));
      host.AddMethod(Method("Show", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
        Self(self).SetVisible(true);
        return Variant();
      }));
      host.AddMethod(Method("Hide", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
        Self(self).SetVisible(false);
        return Variant();
      }));
      host.AddMethod(Method("Click", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
        Self(self).Click();
        return Variant();
      }));
      // Repaint has no effect and returns an empty value.
      host.AddMethod(Method("Repaint", 0, 0, [](CallContext&, const ObjectRef&, Args&) { return Variant(); }));
    } else if (name == "Tfview") {
      AddMainFormMembers(host);
    } else if (name == "TMenu" || name == "TMenuItem") {
      AddMenuMembers(host, name == "TMenu");
      if (name == "TMenuItem")
        host.AddMethod(Method("Click", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
          Self(self).Click();
          return Variant();
        }));
    } else if (name == "TPopupMenu") {
      host.AddMethod(Method("Popup", 2, 2, [](CallContext&, const ObjectRef& self, Args&) {
        ui::Component& menu = Self(self);
        // Both arguments are ignored; OnPopup fires first, and a menu without a peer only fires
        // the event.
        menu.Fire("OnPopup");
        if (menu.peer()) menu.peer()->Popup();
        return Variant();
      }));
    } else if (name == "TImageList") {
      // Adds a picture from a file (the disk, else the package) and answers its index.
      host.AddMethod(Method("AddFromFile", 1, 1, [](CallContext&, const ObjectRef& self, Args& args) {
        ui::Component& list = Self(self);
        const std::string path = args[0].ToUtf8();
        const std::string bytes = FileReader() ? FileReader()(path) : std::string();
        std::string problem;
        auto decoded = ui::DecodeImage(bytes, &problem);
        if (!decoded) Raise("Cannot load the picture " + path + (problem.empty() ? "" : ": " + problem));
        // The new picture's index in the list is the script's result.
        const int index = list.AddPicture(std::move(*decoded));
        return Variant(static_cast<int32_t>(index));
      }));
      host.AddMethod(Method("Clear", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
        Self(self).pictures.clear();
        return Variant();
      }));
    } else if (name == "TImage") {
      HostProperty p;
      p.name = "Picture";
      // A raw pointer into the static ScriptClasses, which owns the TPicture class.
      const HostClass* picture_class = picture.get();
      p.getter = [picture_class](CallContext&, const ObjectRef& self, Args&) {
        return Variant(ObjectRef(std::make_shared<SubObject>(picture_class, Self(self).shared_from_this())));
      };
      host.AddProperty(p);
    } else if (name == "TscToolPager") {
      host.AddMethod(Method("FindNextTab", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
        ui::Component& pager = PagerOf(self);
        StepTab(pager, pager.tab_index(), 1);
        return Variant();
      }));
      host.AddMethod(Method("FindPriorTab", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
        ui::Component& pager = PagerOf(self);
        StepTab(pager, pager.tab_index(), -1);
        return Variant();
      }));
      host.AddMethod(Method("FindFirstTab", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
        StepTab(PagerOf(self), -1, 1);
        return Variant();
      }));
      host.AddMethod(Method("FindLastTab", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
        ui::Component& pager = PagerOf(self);
        StepTab(pager, static_cast<int>(pager.tabs.size()), -1);
        return Variant();
      }));
      host.AddMethod(Method("CreatePage", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
        ui::Component& pager = PagerOf(self);
        // The page is owned by the pager's owner, or by the pager when it has none, then put
        // inside the pager and linked to a new tab.
        ui::Component* owner = pager.owner() ? pager.owner() : &pager;
        auto page = ui::ComponentRegistry::Default().Create("TscToolPagerPage", owner);
        page->pager = nullptr;
        page->SetParent(&pager);
        ui::Component* tab = pager.AddTab();
        if (tab) tab->SetPage(page.get());
        return ComponentVariant(page.get());
      }));
      host.AddMethod(Method("UpdateTabs", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
        // Only sends a children notification; the tabs themselves are not changed here.
        PagerOf(self).Notify(ui::Aspect::kChildren);
        return Variant();
      }));
    } else if (name == "TscToolPagerTab") {
      host.AddMethod(Method("Assign", 1, 1, [](CallContext&, const ObjectRef& self, Args& args) {
        ui::Component* source = ComponentOf(args[0]);
        if (!source || !source->Is("TscToolPagerTab")) Raise("Assign needs a tool pager tab");
        AssignTab(Self(self), *source);
        return Variant();
      }));
      HostProperty index;
      index.name = "Index";
      index.getter = [](CallContext&, const ObjectRef& self, Args&) {
        ui::Component& tab = Self(self);
        // -1 when the tab has no pager or is not in its pager's list.
        int32_t at = -1;
        if (tab.pager)
          for (size_t i = 0; i < tab.pager->tabs.size(); ++i)
            if (tab.pager->tabs[i].get() == &tab) at = static_cast<int32_t>(i);
        return Variant(at);
      };
      host.AddProperty(index);
    }
  }
};

ScriptClasses& Classes() {
  // Built on first call, after which the registry's classes are fixed into script classes.
  static ScriptClasses classes;
  return classes;
}

const ui::ComponentClass* ComponentClassOf(const HostClass* cls) {
  auto& map = Classes().to_component;
  // Walks up the script class's parents, so a class derived in script still finds the nearest
  // component class.
  for (const HostClass* c = cls; c; c = c->parent()) {
    auto it = map.find(c);
    if (it != map.end()) return it->second;
  }
  return nullptr;
}

struct WrapperCache {
  // Weak entries: the cache never keeps a wrapper alive, and dead entries stay until a sweep.
  std::unordered_map<const ui::Component*, std::weak_ptr<ComponentObject>> objects;
  size_t inserts_since_sweep = 0;
};
WrapperCache& Cache() {
  static WrapperCache cache;
  return cache;
}

}  // namespace

ComponentObject::ComponentObject(const HostClass* cls, const ui::Component::Ref& component)
    : FormObject(cls), component_(component) {
  // A component without an owner lives as long as the script holds it.
  // A form belongs to its window, never to a script.
  if (component && !component->owner() && component->widget_kind() != ui::WidgetKind::kForm) strong_ = component;
}

ui::Component& ComponentObject::Get() const {
  auto c = component_.lock();
  if (!c || c->freed()) Raise("The component has been freed");
  return *c;
}

std::u16string ComponentObject::FormName() const {
  auto c = component_.lock();
  return c ? Utf8ToUtf16(c->name()) : std::u16string();
}

std::vector<std::pair<std::u16string, ObjectRef>> ComponentObject::Components() const {
  std::vector<std::pair<std::u16string, ObjectRef>> out;
  auto c = component_.lock();
  // A gone or freed component has no components; unnamed ones are left out.
  if (!c || c->freed()) return out;
  for (auto& owned : c->components())
    if (!owned->name().empty()) out.emplace_back(Utf8ToUtf16(owned->name()), WrapComponent(owned.get()));
  return out;
}

ObjectRef WrapComponent(ui::Component* component) {
  if (!component) return nullptr;
  WrapperCache& cache = Cache();
  auto it = cache.objects.find(component);
  if (it != cache.objects.end()) {
    // Reused only when the wrapper is alive and still points to this component, since a new
    // component can reuse a freed one's address.
    if (auto existing = it->second.lock(); existing && existing->Lock().get() == component) return existing;
  }
  const HostClass* cls = ScriptClassFor(component->component_class());
  auto object = std::make_shared<ComponentObject>(cls, component->shared_from_this());
  cache.objects[component] = object;
  // After more than 1024 new wrappers, entries whose wrappers have died are erased.
  if (++cache.inserts_since_sweep > 1024) {
    cache.inserts_since_sweep = 0;
    std::erase_if(cache.objects, [](const auto& entry) { return entry.second.expired(); });
  }
  return object;
}

Variant ComponentVariant(ui::Component* component) {
  ObjectRef o = WrapComponent(component);
  // No component gives the script's null rather than an empty value.
  return o ? Variant(o) : Variant::Null();
}

ui::Component* ComponentOf(const Variant& value) {
  if (!value.IsObject()) return nullptr;
  auto* object = dynamic_cast<ComponentObject*>(value.AsObject().get());
  if (!object) return nullptr;
  auto c = object->Lock();
  // A freed component counts as none, so callers get null rather than a freed component.
  return c && !c->freed() ? c.get() : nullptr;
}

std::shared_ptr<scripter::FormObject> FormScriptObject(ui::Component& form) {
  return std::static_pointer_cast<scripter::FormObject>(
      std::static_pointer_cast<ComponentObject>(WrapComponent(&form)));
}

const HostClass* ScriptClassFor(const ui::ComponentClass& cls) {
  auto& map = Classes().by_component;
  auto it = map.find(&cls);
  // A component class unknown to the registry walk maps to TObject.
  return it == map.end() ? &scripter::TObjectClass() : it->second.get();
}

void DefineComponentClasses(scripter::Engine& engine) {
  ScriptClasses& classes = Classes();
  engine.AddEnumeration("TAlign", {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient", "alCustom"});
  engine.AddEnumeration("TWindowState", {"wsNormal", "wsMinimized", "wsMaximized"});
  engine.AddEnumeration("TAnchorKind", {"akLeft", "akTop", "akRight", "akBottom"});
  engine.AddEnumeration("TFontStyle", {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"});
  // What the mouse events tell: the button, and the shift state as a set ("ssShift in Shift").
  engine.AddEnumeration("TMouseButton", {"mbLeft", "mbRight", "mbMiddle"});
  engine.AddEnumeration("TShiftStateEnum", {"ssShift", "ssAlt", "ssCtrl", "ssLeft", "ssRight", "ssMiddle", "ssDouble"});
  // TShiftState is a variant alias, so the arrays EventArgumentVariant makes for shift states can
  // be held and tested with "in".
  auto shift_state = std::make_shared<scripter::TypeInfo>();
  shift_state->kind = scripter::TypeKind::kVariant;
  engine.AddTypeAlias("TShiftState", shift_state);
  // Component classes go first in registry order, then the helper classes.
  for (const HostClass* cls : classes.ordered) engine.DefineClass(*cls);
  engine.DefineClass(*classes.font);
  engine.DefineClass(*classes.picture);
  engine.DefineClass(*classes.tabs);
}

void InstallToolPagerLibrary(scripter::Engine& engine) {
  ScriptClasses& classes = Classes();
  for (const char* name :
       {"TscToolPagerTab", "TscToolPagerPage", "TscTabScrollButton", "TscToolPager", "TscToolGroupPanel"}) {
    // Names the registry does not know are skipped.
    if (const ui::ComponentClass* cls = ui::ComponentRegistry::Default().Find(name))
      engine.DefineClass(*ScriptClassFor(*cls));
  }
  engine.DefineClass(*classes.tabs);
  const char* borders[] = {"sctpbsFrame",         "sctpbsLine",           "sctpbsLine2",
                           "sctpbsLineTopBottom", "sctpbsLine2TopBottom", "sctpbsNone"};
  // The border constants are 0 to 5 in the listed order.
  for (int i = 0; i < 6; ++i) engine.AddConstant(borders[i], Variant(static_cast<int32_t>(i)));
}

void SetComponentEventErrorHandler(std::function<void(const std::string&)> handler) {
  EventErrorHandler() = std::move(handler);
}

void SetComponentFileReader(std::function<std::string(const std::string& path)> reader) {
  FileReader() = std::move(reader);
}

namespace {

// A unit name as scripts and streams write it: case-insensitive, with or without ".zvx".
bool SameUnit(std::string_view a, std::string_view b) {
  // Only a name longer than ".zvx" loses that ending: "Main.zvx" and "main" are the same unit.
  const auto bare = [](std::string_view name) {
    return name.size() > 4 && ui::SameName(name.substr(name.size() - 4), ".zvx") ? name.substr(0, name.size() - 4)
                                                                                 : name;
  };
  return ui::SameName(bare(a), bare(b));
}

// The routine a stream's event names: "Unit.Routine" in the script of that unit; a plain name in
// the form's script, else in the engine's other scripts (the units the form is built with).
const scripter::Routine* StreamEventRoutine(scripter::Engine& engine, std::string_view name) {
  if (const size_t dot = name.find('.'); dot != std::string_view::npos) {
    for (size_t i = 0; i < engine.script_count(); ++i) {
      if (SameUnit(engine.script(i).unit_name(), name.substr(0, dot)))
        return scripter::Engine::RoutineInScript(engine.script(i), name.substr(dot + 1));
    }
    return nullptr;
  }
  // A plain name is taken from the first script, in the engine's order, that holds it.
  for (size_t i = 0; i < engine.script_count(); ++i) {
    if (const scripter::Routine* r = scripter::Engine::RoutineInScript(engine.script(i), name)) return r;
  }
  return nullptr;
}

}  // namespace

void BindEventToRoutine(ui::Component& component, const std::string& event, const std::string& routine,
                        std::weak_ptr<scripter::Engine> engine) {
  std::weak_ptr<ui::Component> weak = component.shared_from_this();
  // The routine is looked up by name each time the event fires, through a weak engine reference; a
  // gone component ends silently, a missing routine is reported.
  component.SetEvent(event, [weak, event, routine, engine = std::move(engine)] {
    auto sender = weak.lock();
    auto live = engine.lock();
    if (!sender) return;
    const scripter::Routine* r = live ? StreamEventRoutine(*live, routine) : nullptr;
    if (!r) {
      ReportEventError("The handler " + routine + " of " + sender->name() + "." + event +
                       " is not a routine of the form's scripts");
      return;
    }
    RunEventRoutine(*live, *r, *sender);
  });
}

}  // namespace kestrune
