/*
 * Builds a standalone engine set up like the shell's unit engines. For every unit except main.zvx
 * and usermain.zvx it also creates a main-form component and adds it to the engine as a form.
 */
#include "script/unit_engine.h"

#include "script/component_binding.h"
#include "script/script_calls.h"
#include "windows/main_window/main_form_component.h"

namespace kestrune {

bool UnitSeesMainForm(const std::string& unit_file) {
  const std::string file = UnitFileName(unit_file);
  return !SameUnitName(file, "main.zvx") && !SameUnitName(file, "usermain.zvx");
}

UnitEngine::UnitEngine(const std::string& unit_name) : engine_(std::make_unique<scripter::Engine>()) {
  SetupScripter(*engine_);
  if (UnitSeesMainForm(unit_name)) {
    main_form_ = CreateMainFormComponent({}, nullptr, "main");
    engine_->AddForm(FormScriptObject(*main_form_));
  }
}

}  // namespace kestrune
