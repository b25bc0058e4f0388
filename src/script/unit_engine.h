// An engine with exactly the names the shell gives the engine that runs a unit, for compiling
// and trying units outside the shell (kvr-unit): the same libraries and classes, and for the
// units that see the main window a stand-in form "main" of the window's class and components.
// Nothing here has a publication or a window: a method that needs one raises a run-time error.
#pragma once

#include <memory>
#include <string>

#include "platform/scripter/engine.h"
#include "platform/ui/components.h"

namespace kestrune {

// Whether the shell runs the unit `unit_file` ("main.zvx") in an engine that has the main
// window as the form "main": the resident main and user engines have none, every other
// engine has it.
bool UnitSeesMainForm(const std::string& unit_file);

class UnitEngine {
 public:
  // Set up for the unit named `unit_name` (its file name, "usermain.zvx").
  explicit UnitEngine(const std::string& unit_name);
  UnitEngine(const UnitEngine&) = delete;
  UnitEngine& operator=(const UnitEngine&) = delete;

  scripter::Engine& engine() { return *engine_; }

 private:
  // Declared first: the engine's references to the form go before the form does.
  ui::Component::Ref main_form_;
  std::unique_ptr<scripter::Engine> engine_;
};

}  // namespace kestrune
