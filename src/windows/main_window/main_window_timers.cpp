// The main window's named timers.
#include "windows/main_window/main_window_timers.h"

#include "base/error.h"
#include "base/text.h"

namespace kestrune {

// One timer for each spec, in table order; each lambda keeps its own copy of the name, so on_tick
// receives it after the loop ends.
MainWindowTimers::MainWindowTimers(ui::Application& application, std::function<void(std::string_view name)> on_tick) {
  for (const TimerSpec& spec : kMainWindowTimers) {
    std::string name(spec.name);
    entries_.push_back({name, application.CreateTimer(spec.interval_ms, [on_tick, name] { on_tick(name); })});
  }
}

ui::Timer* MainWindowTimers::Find(std::string_view name) {
  // The first entry that matches ignoring ASCII case: "TICBIP" finds ticbip.
  for (Entry& entry : entries_) {
    if (EqualsIgnoreAsciiCase(entry.name, name)) return entry.timer.get();
  }
  return nullptr;
}

ui::Timer& MainWindowTimers::Get(std::string_view name) {
  ui::Timer* timer = Find(name);
  // Unlike Find, an unknown name throws instead of returning null.
  if (!timer) throw Error("The main window has no timer named " + std::string(name) + ".");
  return *timer;
}

void MainWindowTimers::StopAll() {
  for (Entry& entry : entries_) entry.timer->Stop();
}

}  // namespace kestrune
