// The tray icon's menu as plain data: what the desktop's tray shows when the icon's menu opens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrune::os {

struct TrayMenuEntry {
  int32_t id = 0;     // unique in the menu and above 0 (0 is the menu itself)
  std::string label;  // mnemonics marked with '_' ("__" is a plain underscore)
  bool separator = false;
  bool enabled = true;
  bool visible = true;
  std::vector<TrayMenuEntry> children;  // a submenu when not empty
  std::function<void()> clicked;        // main thread
};

// The entries as they are now; asked each time the tray wants the menu, so it is never stale.
using TrayMenuSource = std::function<std::vector<TrayMenuEntry>()>;

}  // namespace kestrune::os
