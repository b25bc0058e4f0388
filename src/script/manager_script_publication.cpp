#include "script/manager_script_publication.h"

#include "publication/pub_manager.h"
#include "script/component_binding.h"
#include "windows/main_window.h"

namespace kestrune {

std::string ManagerScriptPublication::ExtractPackageEntry(const std::string& path) {
  return manager_.ExtractPackageEntryToMemory(path).value_or(std::string());
}

std::shared_ptr<scripter::FormObject> ManagerScriptPublication::MainForm() {
  auto* window = dynamic_cast<Tfview*>(manager_.MainForm);
  return window ? FormScriptObject(window->FormComponent()) : nullptr;
}

void ManagerScriptPublication::ShowException(const std::string& message) { manager_.ui().ShowException(message); }

}  // namespace kestrune
