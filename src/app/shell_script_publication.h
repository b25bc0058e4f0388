// The script room's view of the publication manager, and the script engines the manager gets
// through its services.
#pragma once

#include <memory>
#include <string>

#include "publication/pub_manager_services.h"
#include "script/publication_scripts_engines.h"
#include "script/script_publication.h"

namespace kestrune {

class TZVPubManager;

class ShellScriptPublication final : public ScriptPublication {
 public:
  explicit ShellScriptPublication(TZVPubManager& manager) : manager_(manager) {}

  std::string ExtractPackageEntry(const std::string& path) override;
  bool HasPackageEntry(std::string_view path) override;
  bool ExtractPackageEntryTo(std::string_view path, ExtractTarget& target) override;
  std::string ExtractEntryToTempFile(std::string_view path, bool keep_name) override;
  bool WriteVirtualFile(std::string_view path, const std::string& target) override;

  void EnableVirtualOption(uint32_t option, bool enable) override;
  std::unique_ptr<virt::VirtualFileWriter> CreateVirtualFile(const std::string& path) override;
  void DeleteVirtualFile(const std::string& path) override;
  void RegisterComLibrary(const std::string& path) override;

  const PublicationSettings& Settings() const override;
  std::string GeneralSetting(std::string_view key, std::string_view default_value) const override;
  std::string PageProperty(std::string_view path, std::string_view key, std::string_view default_value) const override;
  std::string LocalString(std::string_view key) const override;
  std::string DecipherProtectedString(std::string_view text) const override;
  PubVariables& Variables() override;
  void SynchronizeVariables() override;
  std::string ApplicationTitle() const override;
  std::string PublicationFile() const override;
  std::string PublicationTempFolder() const override;
  std::string InternalBaseUrl() const override;
  const os::FolderEnvironment& Folders() const override;
  os::Registry* Registry() override;
  void WriteDebugLog(std::string_view line) override;

  PublicationScripts* Scripts() override;
  // The main window's form component; null until the window exists.
  std::shared_ptr<scripter::FormObject> MainForm() override;

  void ShowException(const std::string& message) override;
  ui::MainThread& main_thread() override;
  void ShowSplash(bool visible) override;
  void ShowNotification(const std::string& title, const std::string& body) override;

  TALPhpRunnerEngine* PhpRunner() override;
  bool StartLocalServer(int port) override;

 private:
  TZVPubManager& manager_;
};

// The engines for a publication manager: they see it through ShellScriptPublication, and their
// debug-log lines go to its debug log.
std::unique_ptr<EnginePublicationScripts> CreatePublicationScripts(TZVPubManager& manager);

// Fills `create_scripts` so that the manager gets real script engines.
void InstallScriptServices(PubManagerServices& services);

}  // namespace kestrune
