/*
 * Adapts the publication manager to the script engines' publication interface by forwarding each
 * call to the manager or its UI, turning a package entry that cannot be extracted into the empty
 * string.
 */
#include "script/manager_script_publication.h"

#include "publication/pub_manager.h"
#include "script/component_binding.h"

namespace kestrune {

std::string ManagerScriptPublication::ExtractPackageEntry(const std::string& path) {
  // An entry that yields no value gives the empty text, which LoadCompiledScript treats as a unit
  // missing from the package.
  return manager_.ExtractPackageEntryToMemory(path).value_or(std::string());
}

std::shared_ptr<scripter::FormObject> ManagerScriptPublication::MainForm() {
  ui::Component* form = manager_.MainForm() ? manager_.MainForm()->ScriptForm() : nullptr;
  return form ? FormScriptObject(*form) : nullptr;
}

void ManagerScriptPublication::ShowException(const std::string& message) { manager_.ui().ShowException(message); }

ui::MainThread& ManagerScriptPublication::main_thread() { return manager_.ui().main_thread(); }

}  // namespace kestrune
