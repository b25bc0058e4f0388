/*
 * ShellScriptPublication answers each ScriptPublication call by forwarding it to the TZVPubManager
 * it holds by reference. Virtual-file calls go to the manager's environment, folders and registry
 * to its services, and exceptions, splash and the main thread to its ui. The adapter keeps no
 * state beyond that reference, so the manager must outlive it. CreatePublicationScripts wraps a
 * new adapter in EnginePublicationScripts, and InstallScriptServices puts that factory into the
 * services' create_scripts, so the manager builds its script engines through this adapter.
 */
#include "app/shell_script_publication.h"

#include "php/publication_php_pool.h"
#include "publication/pub_manager.h"
#include "script/component_binding.h"
#include "server/local_server.h"

namespace kestrune {

// A missing entry or a failed extraction comes back as an empty string, the same as an entry that
// is empty.
std::string ShellScriptPublication::ExtractPackageEntry(const std::string& path) {
  return manager_.ExtractPackageEntryToMemory(path).value_or(std::string());
}

// Only looks the entry up; true whenever FindPackageEntry returns a non-null entry, and nothing is
// extracted.
bool ShellScriptPublication::HasPackageEntry(std::string_view path) {
  return manager_.FindPackageEntry(path) != nullptr;
}

bool ShellScriptPublication::ExtractPackageEntryTo(std::string_view path, ExtractTarget& target) {
  return manager_.ExtractPackageEntry(path, target);
}

std::string ShellScriptPublication::ExtractEntryToTempFile(std::string_view path, bool keep_name) {
  return manager_.ExtractEntryToTempFile(path, keep_name);
}

bool ShellScriptPublication::WriteVirtualFile(std::string_view path, const std::string& target) {
  return manager_.WriteVirtualFile(path, nullptr, target);
}

void ShellScriptPublication::EnableVirtualOption(uint32_t option, bool enable) {
  manager_.environment().EnableOption(option, enable);
}

std::unique_ptr<virt::VirtualFileWriter> ShellScriptPublication::CreateVirtualFile(const std::string& path) {
  return manager_.environment().CreateVirtualFile(path);
}

void ShellScriptPublication::DeleteVirtualFile(const std::string& path) {
  manager_.environment().DeleteVirtualFile(path);
}

void ShellScriptPublication::RegisterComLibrary(const std::string& path) {
  manager_.environment().RegisterComLibrary(path);
}

const PublicationSettings& ShellScriptPublication::Settings() const { return manager_.Settings(); }

std::string ShellScriptPublication::GeneralSetting(std::string_view key, std::string_view default_value) const {
  return manager_.GeneralSetting(key, default_value);
}

std::string ShellScriptPublication::PageProperty(std::string_view path, std::string_view key,
                                                 std::string_view default_value) const {
  return manager_.PageProperty(path, key, default_value);
}

std::string ShellScriptPublication::LocalString(std::string_view key) const { return manager_.GetLocalString(key); }

std::string ShellScriptPublication::DecipherProtectedString(std::string_view text) const {
  return manager_.DecipherProtectedString(text);
}

PubVariables& ShellScriptPublication::Variables() { return manager_.Variables(); }

void ShellScriptPublication::SynchronizeVariables() { manager_.SynchronizeVariables(); }

std::string ShellScriptPublication::ApplicationTitle() const { return manager_.ApplicationTitle(); }

std::string ShellScriptPublication::PublicationFile() const { return manager_.PublicationFile(); }

std::string ShellScriptPublication::PublicationTempFolder() const { return manager_.PublicationTempFolder(); }

std::string ShellScriptPublication::InternalBaseUrl() const { return manager_.InternalBaseUrl(); }

// A reference into the manager's services, valid only as long as the manager is.
const os::FolderEnvironment& ShellScriptPublication::Folders() const { return manager_.services().folders; }

// The raw pointer kept in the manager's services; it is not owned here.
os::Registry* ShellScriptPublication::Registry() { return manager_.services().registry; }

void ShellScriptPublication::WriteDebugLog(std::string_view line) { manager_.WriteDebugLog(line); }

PublicationScripts* ShellScriptPublication::Scripts() { return manager_.Scripts(); }

// Yields null when the manager has no main form yet or that form has no script form; otherwise
// FormScriptObject wraps the form component.
std::shared_ptr<scripter::FormObject> ShellScriptPublication::MainForm() {
  ui::Component* form = manager_.MainForm() ? manager_.MainForm()->ScriptForm() : nullptr;
  return form ? FormScriptObject(*form) : nullptr;
}

void ShellScriptPublication::ShowException(const std::string& message) { manager_.ui().ShowException(message); }

ui::MainThread& ShellScriptPublication::main_thread() { return manager_.ui().main_thread(); }

void ShellScriptPublication::ShowSplash(bool visible) { manager_.ui().ShowSplash(visible); }

void ShellScriptPublication::ShowNotification(const std::string& title, const std::string& body) {
  manager_.ShowNotification(title, body);
}

TALPhpRunnerEngine* ShellScriptPublication::PhpRunner() { return PublicationPhpRunner(manager_); }

// The kestrune:: qualifier is needed because, inside this member, an unqualified StartLocalServer
// would name this same member (int) rather than the free function that takes the manager.
bool ShellScriptPublication::StartLocalServer(int port) { return kestrune::StartLocalServer(manager_, port); }

std::unique_ptr<EnginePublicationScripts> CreatePublicationScripts(TZVPubManager& manager) {
  // The debug-log lambda captures the manager by reference, so the engines must not outlive it.
  return std::make_unique<EnginePublicationScripts>(std::make_unique<ShellScriptPublication>(manager),
                                                    [&manager](std::string_view line) { manager.WriteDebugLog(line); });
}

void InstallScriptServices(PubManagerServices& services) {
  // The factory captures nothing, so the services can be copied freely; each call builds a fresh
  // set of engines for the given manager.
  services.create_scripts = [](TZVPubManager& manager) -> std::unique_ptr<PublicationScripts> {
    return CreatePublicationScripts(manager);
  };
}

}  // namespace kestrune
