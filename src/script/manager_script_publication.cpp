#include "script/manager_script_publication.h"

#include "publication/pub_manager.h"

namespace kestrune {

std::string ManagerScriptPublication::ExtractPackageEntry(const std::string& path) {
  return manager_.ExtractPackageEntryToMemory(path).value_or(std::string());
}

std::shared_ptr<scripter::FormObject> ManagerScriptPublication::MainForm() { return nullptr; }

void ManagerScriptPublication::ShowException(const std::string& message) { manager_.ui().ShowException(message); }

}  // namespace kestrune
