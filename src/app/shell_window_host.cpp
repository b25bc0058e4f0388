/*
 * Answers the browser windows' questions about the running publication by passing each one
 * straight to the manager it was built with. Every setting, string, file extraction and main-form
 * change read through it reflects the manager's state at the moment of the call. Only
 * ShowException adds a check of its own.
 */
#include "app/shell_window_host.h"

#include "publication/pub_manager.h"

namespace kestrune {

const PublicationSettings& ShellWindowHost::Settings() const { return manager_.Settings(); }
// The pointer is passed on exactly as the manager's services hold it, so it may be null and no
// default takes its place.
const xml::Document* ShellWindowHost::RuntimeOptions() const { return manager_.services().runtime_options; }
const std::string& ShellWindowHost::PublicationFile() const { return manager_.PublicationFile(); }
const std::string& ShellWindowHost::ApplicationTitle() const { return manager_.ApplicationTitle(); }
const std::string& ShellWindowHost::InternalBaseUrl() const { return manager_.InternalBaseUrl(); }
const std::string& ShellWindowHost::DefaultCharset() const { return manager_.DefaultCharset(); }
const std::string& ShellWindowHost::DownloadFilter() const { return manager_.DownloadFilter(); }
bool ShellWindowHost::Closing() const { return manager_.Closing(); }
PubVariables& ShellWindowHost::Variables() { return manager_.Variables(); }
PublicationScripts* ShellWindowHost::Scripts() { return manager_.Scripts(); }

std::string ShellWindowHost::GetLocalString(std::string_view id) const { return manager_.GetLocalString(id); }
std::string ShellWindowHost::LocalizeCaption(std::string_view caption) const {
  return manager_.LocalizeCaption(caption);
}

std::optional<std::string> ShellWindowHost::ExtractPackageEntryToMemory(std::string_view path) {
  return manager_.ExtractPackageEntryToMemory(path);
}
std::string ShellWindowHost::ExtractEntryToTempFile(std::string_view name, bool keep_name) {
  return manager_.ExtractEntryToTempFile(name, keep_name);
}

void ShellWindowHost::WriteDebugLog(std::string_view line) noexcept { manager_.WriteDebugLog(line); }
void ShellWindowHost::ShowNotification(const std::string& title, const std::string& body) {
  manager_.ShowNotification(title, body);
}
bool ShellWindowHost::ShowException(const std::string& message) {
  // Without a user-interface service nothing can show the message, so false tells the caller it
  // must report the exception some other way.
  if (!manager_.services().ui) return false;
  manager_.ui().ShowException(message);
  return true;
}
void ShellWindowHost::ApplicationRestore() { manager_.ApplicationRestore(); }
// The first page on screen is the point at which the publication's PHP processes are started.
void ShellWindowHost::FirstPageShown() { manager_.StartPhpProcesses(); }

MainWindow* ShellWindowHost::MainForm() const { return manager_.MainForm(); }
void ShellWindowHost::SetMainForm(MainWindow* window) { manager_.SetMainForm(window); }

}  // namespace kestrune
