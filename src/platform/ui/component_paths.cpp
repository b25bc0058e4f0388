// Property paths that pass through indexed items of a component.
#include <charconv>

#include "platform/ui/components.h"

namespace kestrune::ui {
namespace {

constexpr int kMaxPathSteps = 16;

Component* Indexed(Component& c, std::string_view name, size_t index) {
  if (SameName(name, "Items") && (c.Is("TMenu") || c.Is("TMenuItem")))
    return index < c.children().size() ? c.children()[index] : nullptr;
  if (SameName(name, "Tabs") && c.Is("TscToolPager")) return index < c.tabs.size() ? c.tabs[index].get() : nullptr;
  if (SameName(name, "Components")) return index < c.components().size() ? c.components()[index].get() : nullptr;
  if (SameName(name, "Controls") && c.component_class().is_control()) {
    // The child controls in their order (a control's children are controls only).
    for (Component* child : c.children()) {
      if (!child->component_class().is_control()) continue;
      if (index == 0) return child;
      --index;
    }
  }
  return nullptr;
}

}  // namespace

PropertyTarget ResolvePropertyPath(Component& component, std::string_view path) {
  Component* current = &component;
  bool tab_collection = false;  // after a pager's "Tabs."
  for (int step = 0; step < kMaxPathSteps; ++step) {
    const size_t dot = path.find('.');
    const std::string_view head = path.substr(0, dot);
    const size_t bracket = head.find('[');
    if (bracket == std::string_view::npos) {
      if (tab_collection) return {};  // the collection itself has no property to set
      // A menu's Items is the menu; a pager's Tabs is the tab collection, whose Items are its tabs.
      if (dot != std::string_view::npos && SameName(head, "Items") && current->Is("TMenu")) {
        path.remove_prefix(dot + 1);
        continue;
      }
      if (dot != std::string_view::npos && SameName(head, "Tabs") && current->Is("TscToolPager")) {
        path.remove_prefix(dot + 1);
        tab_collection = true;
        continue;
      }
      const PropInfo* property = FindPropertyPath(*current, path);
      return property ? PropertyTarget{current, property} : PropertyTarget{};
    }
    // An indexed step names a component; a property must follow it.
    if (dot == std::string_view::npos || head.back() != ']') return {};
    const std::string_view digits = head.substr(bracket + 1, head.size() - bracket - 2);
    size_t index = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return {};
    const std::string_view name = head.substr(0, bracket);
    if (tab_collection && !SameName(name, "Items")) return {};
    current = Indexed(*current, tab_collection ? "Tabs" : name, index);
    tab_collection = false;
    if (!current) return {};
    path.remove_prefix(dot + 1);
  }
  return {};
}

}  // namespace kestrune::ui
