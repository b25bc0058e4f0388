// The nine timers of the main window, each a named component the script library can start,
// stop and re-time by name. All are stopped when created.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.h"

namespace kestrune {

struct TimerSpec {
  std::string_view name;
  int interval_ms;
};

// Names and intervals, in the form's order.
inline constexpr TimerSpec kMainWindowTimers[] = {
    {"tic", 5000},     {"ticsplash", 3000}, {"ticstart", 300}, {"ticbip", 20},        {"ticuser", 1000},
    {"ticprev", 1000}, {"ticfiles", 4000},  {"ticdpi", 700},   {"ticinitfocus", 400},
};

class MainWindowTimers {
 public:
  // Creates every timer of kMainWindowTimers; on_tick(name) runs on each tick.
  MainWindowTimers(ui::Application& application, std::function<void(std::string_view name)> on_tick);
  // The timer named `name` (ASCII case-insensitive), or null.
  ui::Timer* Find(std::string_view name);
  ui::Timer& Get(std::string_view name);
  void StopAll();

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<ui::Timer> timer;
  };
  std::vector<Entry> entries_;
};

}  // namespace kestrune
