/*
 * Maintains the live UI component tree and its class metadata, with every name compared
 * case-insensitively through SameName. A Component is linked by ownership (the owner keeps shared
 * refs in owned_, each owned one a raw owner_), by parenting (raw parent_ and children_ pointers),
 * and, for pager tabs, by the pager's tabs list and a pager back pointer; Detach, Free and the
 * destructor unlink these. Setters store a value, then Notify passes the aspect to the backend
 * peer and rechecks any timer. ComponentClass parent chains supply inherited properties and
 * events, and ComponentRegistry builds components from them.
 */
#include "platform/ui/components.h"

#include <algorithm>
#include <cmath>

namespace kestrune::ui {
namespace {

char FoldChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  return static_cast<char>(c);
}

// Folds ASCII letters and the Latin-1 upper-case letters (as UTF-8 pairs C3 80..C3 9E).
std::string FoldName(std::string_view text) {
  // Folding keeps the length, which SameName relies on when it compares sizes first. The byte
  // after any C3 is skipped whether or not it changed; other non-ASCII bytes stay. Example: "É"
  // (C3 89) becomes C3 A9.
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == 0xC3 && i + 1 < out.size()) {
      const unsigned char next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    } else {
      out[i] = FoldChar(c);
    }
  }
  return out;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) { return a.size() == b.size() && FoldName(a) == FoldName(b); }

// ---- Component ----

Component::Component(const ComponentClass& cls, ComponentContext context) : class_(&cls), context_(context) {}

Component::~Component() {
  // Links into this component go before its members do (owned components may still refer to
  // it as their parent while they are destroyed).
  timer_.reset();
  // Children are only unparented here; their parent does not own them.
  for (Component* child : children_) child->parent_ = nullptr;
  children_.clear();
  if (parent_) {
    auto& list = parent_->children_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    parent_ = nullptr;
  }
  // Owned components may still be shared elsewhere, so their back pointer is cleared before the
  // references drop.
  for (auto& owned : owned_) owned->owner_ = nullptr;
  owned_.clear();
  tabs.clear();
  peer_.reset();
}

bool Component::Is(std::string_view class_name) const { return class_->InheritsFrom(class_name); }

WidgetKind Component::widget_kind() const { return class_->widget_kind(); }

void Component::AttachPeer() {
  if (!peer_ && context_.backend && widget_kind() != WidgetKind::kNone) peer_ = context_.backend->CreatePeer(*this);
}

void Component::Notify(Aspect aspect) {
  if (peer_) peer_->Changed(*this, aspect);
  // Enabling or a state change can start or stop a timer; UpdateTimer returns at once for
  // non-timers.
  if (aspect == Aspect::kEnabled || aspect == Aspect::kState) UpdateTimer();
}

Component* Component::Root() {
  Component* c = this;
  while (c->owner_) c = c->owner_;
  return c;
}

void Component::InsertComponent(const Ref& component) {
  // Null and self are ignored. A component moves from any previous owner; inserting it again into
  // this owner moves it to the end of owned_ rather than adding a second entry.
  if (!component || component.get() == this) return;
  if (Component* previous = component->owner_) {
    auto& list = previous->owned_;
    list.erase(std::remove(list.begin(), list.end(), component), list.end());
  }
  component->owner_ = this;
  owned_.push_back(component);
}

void Component::SetParent(Component* parent) {
  if (parent == parent_ || parent == this) return;
  // A component also cannot go under one of its own descendants; such a call changes nothing.
  for (Component* p = parent; p; p = p->parent_)
    if (p == this) return;  // a component cannot sit inside itself
  if (parent_) {
    auto& list = parent_->children_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  parent_ = parent;
  if (parent_) parent_->children_.push_back(this);
  Notify(Aspect::kParent);
  if (parent_) parent_->Notify(Aspect::kChildren);
}

void Component::Detach() {
  if (freed_) return;
  freed_ = true;
  events_.clear();
  timer_.reset();
  // Lists are copied since a nested Detach or a Notify handler may change them. Owned components
  // are detached but stay in owned_ until Free; children are only unparented.
  for (auto& owned : std::vector<Ref>(owned_)) owned->Detach();
  for (auto& tab : tabs) tab->Detach();
  for (Component* child : std::vector<Component*>(children_)) {
    child->parent_ = nullptr;
    child->Notify(Aspect::kParent);
  }
  children_.clear();
  if (parent_) {
    auto& list = parent_->children_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    parent_ = nullptr;
  }
  peer_.reset();
}

void Component::Free() {
  // keep holds this alive while it is erased from its owner's or pager's list, either of which may
  // hold the last reference; it needs this to be held by a shared_ptr.
  Ref keep = shared_from_this();
  Detach();
  if (owner_) {
    auto& list = owner_->owned_;
    list.erase(std::remove(list.begin(), list.end(), keep), list.end());
    owner_ = nullptr;
  }
  if (pager) {
    auto& list = pager->tabs;
    list.erase(std::remove(list.begin(), list.end(), keep), list.end());
    pager->Notify(Aspect::kChildren);
  }
  owned_.clear();
}

void Component::SetCaption(std::string caption) {
  caption_ = std::move(caption);
  Notify(Aspect::kText);
  // The pager shows its tabs, so tab captions, visibility, images and pages are also reported to
  // it.
  if (pager) pager->Notify(Aspect::kChildren);
}
void Component::SetHint(std::string hint) {
  hint_ = std::move(hint);
  Notify(Aspect::kHint);
}
void Component::SetVisible(bool visible) {
  visible_ = visible;
  Notify(Aspect::kVisible);
  if (pager) pager->Notify(Aspect::kChildren);
}
void Component::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Notify(Aspect::kEnabled);
}
void Component::SetBounds(const Rect& bounds) {
  bounds_ = bounds;
  Notify(Aspect::kBounds);
}
void Component::SetAlign(Align align) {
  align_ = align;
  Notify(Aspect::kParent);
}
void Component::SetColor(int64_t color) {
  color_ = color;
  Notify(Aspect::kColor);
}
void Component::SetChecked(bool checked) {
  checked_ = checked;
  Notify(Aspect::kState);
}
void Component::SetImageIndex(int index) {
  image_index_ = index;
  Notify(Aspect::kImage);
  if (pager) pager->Notify(Aspect::kChildren);
}
void Component::SetImages(Component* list) {
  // Held weakly: a freed list just expires here.
  images_ = list ? list->weak_from_this() : std::weak_ptr<Component>();
  // Children show the list too, and a menu's items at every depth.
  std::vector<Component*> pending = {this};
  while (!pending.empty()) {
    Component* c = pending.back();
    pending.pop_back();
    c->Notify(Aspect::kImage);
    // Expands this component's own children and TMenuItem descendants only, so a menu item's
    // sub-items at any depth are notified but a non-menu child's children are not.
    if (c == this || c->Is("TMenuItem")) pending.insert(pending.end(), c->children_.begin(), c->children_.end());
  }
}
void Component::SetPopupMenu(Component* menu) {
  popup_menu_ = menu ? menu->weak_from_this() : std::weak_ptr<Component>();
}
void Component::SetPage(Component* page) {
  page_ = page ? page->weak_from_this() : std::weak_ptr<Component>();
  if (pager) pager->Notify(Aspect::kChildren);
}

int Component::AddPicture(Image image) {
  pictures.push_back(std::move(image));
  return static_cast<int>(pictures.size()) - 1;
}
void Component::SetPicture(Image image) {
  picture = std::move(image);
  Notify(Aspect::kImage);
}

void Component::SetTabIndex(int index) {
  // -1 means no selection; other out-of-range values are ignored. OnChange fires only on a real
  // change.
  if (index < -1 || index >= static_cast<int>(tabs.size())) return;
  const bool changed = index != tab_index_;
  tab_index_ = index;
  Notify(Aspect::kState);
  if (changed) Fire("OnChange");
}

Component* Component::AddTab(int index) {
  const ComponentClass* cls = ComponentRegistry::Default().Find("TscToolPagerTab");
  if (!cls) return nullptr;
  // Tabs have no owner; the tabs list keeps them alive and pager lets Free remove them. An
  // out-of-range index appends, and the first tab of an unselected pager becomes selected.
  auto tab = ComponentRegistry::Default().Create(*cls, nullptr, context_);
  tab->pager = this;
  if (index < 0 || index > static_cast<int>(tabs.size())) index = static_cast<int>(tabs.size());
  tabs.insert(tabs.begin() + index, tab);
  if (tab_index_ < 0) tab_index_ = 0;
  Notify(Aspect::kChildren);
  return tab.get();
}

void Component::DeleteTab(int index) {
  if (index < 0 || index >= static_cast<int>(tabs.size())) return;
  // Free removes the tab through its pager pointer, so tabs is already shorter here. Example: 3
  // tabs with tab 2 selected leaves tab_index_ 1; deleting the only tab leaves -1.
  tabs[static_cast<size_t>(index)]->Free();
  if (tab_index_ >= static_cast<int>(tabs.size())) tab_index_ = static_cast<int>(tabs.size()) - 1;
  Notify(Aspect::kChildren);
}

void Component::SetWindowState(WindowStateKind state) {
  window_state_ = state;
  Notify(Aspect::kState);
}

void Component::ScaleForPPI(int new_ppi) {
  if (new_ppi <= 0 || new_ppi == pixels_per_inch_) return;
  // Example: from 96 to 144 PPI, a width of 100 becomes 150 and a font size of 9 becomes 14, as
  // lround rounds 13.5 away from zero.
  auto scale = [&](int v) {
    return static_cast<int>(std::lround(static_cast<double>(v) * new_ppi / pixels_per_inch_));
  };
  Rect b = bounds_;
  b = Rect{scale(b.x), scale(b.y), scale(b.width), scale(b.height)};
  font_.size = std::max(1, scale(font_.size));
  // The new PPI becomes the base of the next call's ratio.
  pixels_per_inch_ = new_ppi;
  SetBounds(b);
  Notify(Aspect::kFont);
}

void Component::SetEvent(std::string_view event, std::function<void()> handler) {
  // Case-insensitive linear search: setting "onclick" replaces an "OnClick" handler and keeps the
  // first spelling as the key; an empty handler removes it.
  auto it = events_.begin();
  while (it != events_.end() && !SameName(it->first, event)) ++it;
  if (!handler) {
    if (it != events_.end()) events_.erase(it);
  } else if (it != events_.end()) {
    it->second = std::move(handler);
  } else {
    events_.emplace(std::string(event), std::move(handler));
  }
  if (SameName(event, "OnTimer")) UpdateTimer();
}

bool Component::HasEvent(std::string_view event) const {
  for (auto& [name, handler] : events_)
    if (SameName(name, event)) return true;
  return false;
}

bool Component::Fire(std::string_view event) { return Fire(event, {}); }

bool Component::Fire(std::string_view event, std::vector<EventArgument> arguments) {
  for (auto& [name, handler] : events_) {
    if (SameName(name, event)) {
      // The handler may free this component or replace itself: run a copy, keep this alive.
      Ref keep = shared_from_this();
      auto run = handler;
      // A handler may fire another event of this component: its arguments are put back after.
      std::swap(event_arguments_, arguments);
      // Its destructor swaps back on any exit, an exception from the handler included, so the
      // outer call's arguments return.
      struct Restore {
        std::vector<EventArgument>& slot;
        std::vector<EventArgument>& saved;
        ~Restore() { std::swap(slot, saved); }
      } restore{event_arguments_, arguments};
      run();
      return true;
    }
  }
  return false;
}

void Component::UpdateTimer() {
  if (!Is("TTimer")) return;
  // A failing condition stops the timer but keeps it, so it can restart later.
  const bool should_run = !freed_ && enabled_ && interval > 0 && HasEvent("OnTimer") && context_.application;
  if (!should_run) {
    if (timer_) timer_->Stop();
    return;
  }
  if (!timer_) {
    std::weak_ptr<Component> self = weak_from_this();
    // The callback holds only a weak reference, so the timer does not keep the component alive,
    // and a tick after it is gone does nothing.
    timer_ = context_.application->CreateTimer(interval, [self] {
      if (auto c = self.lock()) c->Fire("OnTimer");
    });
  } else if (timer_->Interval() != interval) {
    timer_->SetInterval(interval);
  }
  if (!timer_->IsRunning()) timer_->Start();
}

// ---- ComponentClass ----

ComponentClass::ComponentClass(std::string name, const ComponentClass* parent, WidgetKind kind)
    : name_(std::move(name)), parent_(parent), kind_(kind), is_control_(parent && parent->is_control_) {}

bool ComponentClass::InheritsFrom(std::string_view class_name) const {
  for (const ComponentClass* c = this; c; c = c->parent_)
    if (SameName(c->name_, class_name)) return true;
  return false;
}

void ComponentClass::AddProperty(PropInfo info) {
  // Replaces a same-named property of this class only; a parent's one stays, though FindProperty
  // reaches this class's first.
  for (auto& existing : properties_) {
    if (SameName(existing.name, info.name)) {
      existing = std::move(info);
      return;
    }
  }
  properties_.push_back(std::move(info));
}

void ComponentClass::AddEvent(std::string name) { events_.push_back(std::move(name)); }

const PropInfo* ComponentClass::FindProperty(std::string_view name) const {
  for (const ComponentClass* c = this; c; c = c->parent_)
    for (const PropInfo& p : c->properties_)
      if (SameName(p.name, name)) return &p;
  return nullptr;
}

std::vector<const PropInfo*> ComponentClass::Properties() const {
  std::vector<const PropInfo*> out;
  std::vector<const ComponentClass*> chain;
  // Built base first, so properties list in base-class order, and a subclass property reusing a
  // base name takes that entry's place. Example: base {Left, Color} and subclass {Color, Hint}
  // give {Left, Color of the subclass, Hint}.
  for (const ComponentClass* c = this; c; c = c->parent_) chain.insert(chain.begin(), c);
  for (const ComponentClass* c : chain)
    for (const PropInfo& p : c->properties_) {
      auto same = [&](const PropInfo* q) { return SameName(q->name, p.name); };
      auto it = std::find_if(out.begin(), out.end(), same);
      if (it != out.end()) {
        *it = &p;
      } else {
        out.push_back(&p);
      }
    }
  return out;
}

std::vector<std::string> ComponentClass::Events() const {
  std::vector<std::string> out;
  for (const ComponentClass* c = this; c; c = c->parent_) out.insert(out.end(), c->events_.begin(), c->events_.end());
  return out;
}

bool ComponentClass::HasEvent(std::string_view name) const {
  for (const ComponentClass* c = this; c; c = c->parent_)
    for (const std::string& e : c->events_)
      if (SameName(e, name)) return true;
  return false;
}

// ---- ComponentRegistry ----

const ComponentClass* ComponentRegistry::Find(std::string_view name) const {
  for (auto& cls : classes_)
    if (SameName(cls->name(), name)) return cls.get();
  return nullptr;
}

std::vector<const ComponentClass*> ComponentRegistry::Classes() const {
  std::vector<const ComponentClass*> out;
  out.reserve(classes_.size());
  for (auto& cls : classes_) out.push_back(cls.get());
  return out;
}

Component::Ref ComponentRegistry::Create(const ComponentClass& cls, Component* owner, ComponentContext context) const {
  if (owner) context = owner->context();
  auto component = std::make_shared<Component>(cls, context);
  // Defaults are set before the owner and the peer exist, so these Notify calls reach no peer.
  if (cls.InheritsFrom("TImageList")) component->SetBounds(Rect{0, 0, 16, 16});
  if (cls.InheritsFrom("TTimer")) component->interval = 1000;
  if (owner) owner->InsertComponent(component);
  component->AttachPeer();
  return component;
}

Component::Ref ComponentRegistry::Create(std::string_view class_name, Component* owner,
                                         ComponentContext context) const {
  const ComponentClass* cls = Find(class_name);
  return cls ? Create(*cls, owner, context) : nullptr;
}

bool IsPointOnMonitor(const std::vector<MonitorArea>& monitors, int x, int y) {
  // Half-open rectangles: on a monitor at x 0 with width 1920, x 1919 is inside and 1920 is not;
  // an empty list gives false.
  for (const MonitorArea& m : monitors)
    if (x >= m.rect.x && y >= m.rect.y && x < m.rect.x + m.rect.width && y < m.rect.y + m.rect.height) return true;
  return false;
}

Component::Ref CreateFormComponent(const ComponentContext& context, Window* window, std::string_view class_name,
                                   std::string name) {
  const ComponentClass* cls = ComponentRegistry::Default().Find(class_name);
  if (!cls || cls->widget_kind() != WidgetKind::kForm) cls = ComponentRegistry::Default().Find("TForm");
  auto form = std::make_shared<Component>(*cls, context);
  form->window = window;
  form->SetName(std::move(name));
  if (window) {
    const Rect b = window->Bounds();
    // The window's bounds become both the normal and the current bounds; the form gets no owner.
    form->normal_bounds = b;
    form->SetBounds(b);
    form->border = window->Border();
  }
  form->AttachPeer();
  return form;
}

}  // namespace kestrune::ui
