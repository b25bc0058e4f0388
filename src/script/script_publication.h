// What the script engines and the script library need of the publication: its package entries,
// strings, variables and settings, its folders and virtual files, the main window as a script
// form, the few services the library's methods start and the main thread the engines run on. The program's assembly
// gives the manager behind it; tests use fakes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "package/extract_target.h"
#include "platform/os/files/special_folders.h"
#include "platform/os/registry/registry.h"
#include "platform/scripter/host.h"
#include "platform/ui/main_thread.h"
#include "platform/virt/virtual_environment.h"
#include "publication/pub_variables.h"
#include "publication/publication_scripts.h"
#include "publication/publication_settings.h"

namespace kestrune {

class TALPhpRunnerEngine;

class ScriptPublication {
 public:
  virtual ~ScriptPublication() = default;

  // Package entries. A path uses "\" or "/"; decoding errors of the package pass through.
  // The bytes of an entry ("tzvint\pc\main.zvx"); empty when there is no such entry.
  virtual std::string ExtractPackageEntry(const std::string& path) = 0;
  virtual bool HasPackageEntry(std::string_view path) = 0;
  // Writes the entry to `target`; false when there is no such entry.
  virtual bool ExtractPackageEntryTo(std::string_view path, ExtractTarget& target) = 0;
  // The entry as a file in the publication's temporary folder; its path, empty when none.
  virtual std::string ExtractEntryToTempFile(std::string_view path, bool keep_name) = 0;
  // The entry as a virtual file at `target`; false when nothing was written.
  virtual bool WriteVirtualFile(std::string_view path, const std::string& target) = 0;

  // The virtual environment.
  virtual void EnableVirtualOption(uint32_t option, bool enable) = 0;
  virtual std::unique_ptr<virt::VirtualFileWriter> CreateVirtualFile(const std::string& path) = 0;
  virtual void DeleteVirtualFile(const std::string& path) = 0;
  virtual void RegisterComLibrary(const std::string& path) = 0;

  // Settings, strings and state.
  virtual const PublicationSettings& Settings() const = 0;
  virtual std::string GeneralSetting(std::string_view key, std::string_view default_value) const = 0;
  virtual std::string PageProperty(std::string_view path, std::string_view key,
                                   std::string_view default_value) const = 0;
  virtual std::string LocalString(std::string_view key) const = 0;
  virtual std::string DecipherProtectedString(std::string_view text) const = 0;
  virtual PubVariables& Variables() = 0;
  // Saves the state file at a script's request.
  virtual void SynchronizeVariables() = 0;
  virtual std::string ApplicationTitle() const = 0;
  virtual std::string PublicationFile() const = 0;
  virtual std::string PublicationTempFolder() const = 0;  // empty when the publication has none
  virtual std::string InternalBaseUrl() const = 0;        // empty until the publication sets one
  virtual const os::FolderEnvironment& Folders() const = 0;
  virtual os::Registry* Registry() = 0;  // null when there is none
  virtual void WriteDebugLog(std::string_view line) = 0;

  // The publication's script calls; null until the engines exist.
  virtual PublicationScripts* Scripts() = 0;
  // The main window as a form of the script engines; null until the window exists.
  virtual std::shared_ptr<scripter::FormObject> MainForm() = 0;

  // The user interface.
  // The application's exception display: a message box with the error's message.
  virtual void ShowException(const std::string& message) = 0;
  virtual void ShowSplash(bool visible) = 0;
  // Returns at once; the notification is presented later.
  virtual void ShowNotification(const std::string& title, const std::string& body) = 0;

  // Services the library's methods start.
  // The publication's PHP runner; null when PHP is not available.
  virtual TALPhpRunnerEngine* PhpRunner() = 0;
  // Starts the local web server on `port`; failures pass as exceptions.
  virtual bool StartLocalServer(int port) = 0;
  // The thread the engines belong to: their entry points check that they run there.
  virtual ui::MainThread& main_thread() = 0;
};

}  // namespace kestrune
