// Binary component streams from a package: a component list and a single form file.
#include <string_view>

#include "base/error.h"
#include "platform/ui/form_stream_reader.h"

namespace {

size_t CountComponents(const kestrune::ui::StreamComponent& component, size_t depth) {
  // The reader's depth bound holds for what it returns.
  if (depth > kestrune::ui::FormStreamLimits{}.max_component_depth + 1) __builtin_trap();
  size_t count = 1;
  for (const auto& child : component.children) count += CountComponents(child, depth + 1);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    size_t total = 0;
    for (const auto& component : ui::ReadComponentList(bytes)) total += CountComponents(component, 1);
    if (total > ui::FormStreamLimits{}.max_components) __builtin_trap();
  } catch (const FormatError&) {
  }
  try {
    CountComponents(ui::ReadSingleComponent(bytes), 1);
  } catch (const FormatError&) {
  }
  return 0;
}
