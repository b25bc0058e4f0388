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
  return nullptr;
}

}  // namespace

PropertyTarget ResolvePropertyPath(Component& component, std::string_view path) {
  Component* current = &component;
  for (int step = 0; step < kMaxPathSteps; ++step) {
    const size_t dot = path.find('.');
    const std::string_view head = path.substr(0, dot);
    const size_t bracket = head.find('[');
    if (bracket == std::string_view::npos) {
      if (dot != std::string_view::npos && SameName(head, "Items") && current->Is("TMenu")) {
        path.remove_prefix(dot + 1);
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
    current = Indexed(*current, head.substr(0, bracket), index);
    if (!current) return {};
    path.remove_prefix(dot + 1);
  }
  return {};
}

}  // namespace kestrune::ui
