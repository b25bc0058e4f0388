/*
 * Adapts the publication manager to the SchemePublication interface that the request core reads.
 * Most overrides forward straight to the manager. Folder and file paths go through the manager
 * environment's MapPath first, so the core sees real paths. Only a reference to the manager is
 * kept, so the manager must outlive this object.
 */
#include "php/manager_scheme_publication.h"

#include <filesystem>

#include "php/exchange_file.h"
#include "php/php_ini_file.h"
#include "platform/virt/shared_folder_record.h"
#include "publication/pub_manager.h"

namespace kestrune {

bool ManagerSchemePublication::Closing() const { return manager_.Closing(); }
std::string ManagerSchemePublication::DefaultHome() const { return manager_.DefaultHome(); }
bool ManagerSchemePublication::RouterEnabled() const { return manager_.RouterEnabled(); }
// The manager's StaticOnNewThread setting answers this one.
bool ManagerSchemePublication::StaticOnWorkerThreads() const { return manager_.StaticOnNewThread(); }
bool ManagerSchemePublication::PhpHeaderOverride() const { return manager_.PHPHeaderOverride(); }
std::string ManagerSchemePublication::DataFolder() const { return RealPath(manager_.DataFolder()); }

// The folder of the publication file, taken as it is rather than mapped.
std::string ManagerSchemePublication::ExecutableFolder() const {
  return std::filesystem::path(manager_.PublicationFile()).parent_path().string();
}

std::vector<std::string> ManagerSchemePublication::ShellOwnFiles() const {
  // The publication file is listed unmapped. The state and debug log files are listed only when
  // they are named.
  std::vector<std::string> files{manager_.PublicationFile()};
  for (const std::string& file : {manager_.StateFileName(), manager_.DebugLogFile()})
    if (!file.empty()) files.push_back(RealPath(file));
  if (!manager_.DataFolder().empty()) {
    // Each of these three names is joined to the data folder by plain concatenation, with no
    // separator added.
    files.push_back(RealPath(manager_.DataFolder() + kExchangeFileName));
    // PHP's settings with the real folder paths, and the record of the shell's own files.
    files.push_back(RealPath(manager_.DataFolder() + std::string(kPhpIniFileName)));
    files.push_back(RealPath(manager_.DataFolder() + virt::SharedFolderRecord::kFileName));
  }
  return files;
}

void ManagerSchemePublication::SetPubVariable(const std::string& name, const std::string& value, bool stored) {
  manager_.Variables().SetPubVariable(name, value, stored);
}

std::string ManagerSchemePublication::GetPubVariable(const std::string& name) const {
  return manager_.Variables().GetPubVariable(name, "");
}

void ManagerSchemePublication::WriteDebugLog(const std::string& line) { manager_.WriteDebugLog(line); }

// The debug log counts as on exactly when a debug log file is named.
bool ManagerSchemePublication::DebugLogEnabled() const { return !manager_.DebugLogFile().empty(); }

RequestGate::Token ManagerSchemePublication::BeginRequest() { return manager_.BeginRequest(); }

std::string ManagerSchemePublication::RealPath(const std::string& path) const {
  // An empty path is returned unchanged, so a missing setting stays empty instead of being mapped.
  return path.empty() ? path : manager_.environment().MapPath(path).string();
}

}  // namespace kestrune
