// A publication for the script engines and the script library that has nothing: no entries, no
// folders, no services, default settings. Tests derive from it and answer what they look at.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/ui/main_thread.h"
#include "platform/xml/document.h"
#include "script/script_publication.h"

namespace kestrune::testing {

// Nearly every lookup and action answers as if the publication were empty: empty strings, false,
// nullptr or the caller's own default. Settings, Variables, Folders and main_thread instead hand
// out real member objects, so callers can read and write through them.
class FakeScriptPublication : public ScriptPublication {
 public:
  // There are no package entries. Lookups and extraction give an empty string or false, and any
  // write to a virtual file reports failure.
  std::string ExtractPackageEntry(const std::string&) override { return {}; }
  bool HasPackageEntry(std::string_view) override { return false; }
  bool ExtractPackageEntryTo(std::string_view, ExtractTarget&) override { return false; }
  std::string ExtractEntryToTempFile(std::string_view, bool) override { return {}; }
  bool WriteVirtualFile(std::string_view, const std::string&) override { return false; }

  void EnableVirtualOption(uint32_t, bool) override {}
  // No writer is created. A caller has to handle nullptr here, just as with Registry, Scripts,
  // MainForm and PhpRunner below.
  std::unique_ptr<virt::VirtualFileWriter> CreateVirtualFile(const std::string&) override { return nullptr; }
  void DeleteVirtualFile(const std::string&) override {}
  void RegisterComLibrary(const std::string&) override {}

  const PublicationSettings& Settings() const override { return settings_; }
  // Echoes the default, so GeneralSetting("x", "7") returns "7". PageProperty does the same with
  // its third argument.
  std::string GeneralSetting(std::string_view, std::string_view default_value) const override {
    return std::string(default_value);
  }
  std::string PageProperty(std::string_view, std::string_view, std::string_view default_value) const override {
    return std::string(default_value);
  }
  std::string LocalString(std::string_view) const override { return {}; }
  std::string DecipherProtectedString(std::string_view) const override { return {}; }
  PubVariables& Variables() override { return variables_; }
  void SynchronizeVariables() override {}
  std::string ApplicationTitle() const override { return {}; }
  std::string PublicationFile() const override { return {}; }
  std::string PublicationTempFolder() const override { return {}; }
  std::string InternalBaseUrl() const override { return {}; }
  const os::FolderEnvironment& Folders() const override { return folders_; }
  os::Registry* Registry() override { return nullptr; }
  void WriteDebugLog(std::string_view) override {}

  PublicationScripts* Scripts() override { return nullptr; }
  std::shared_ptr<scripter::FormObject> MainForm() override { return nullptr; }

  void ShowException(const std::string&) override {}
  void ShowSplash(bool) override {}
  void ShowNotification(const std::string&, const std::string&) override {}

  TALPhpRunnerEngine* PhpRunner() override { return nullptr; }
  // Fails for every port, so no local server is ever started through this fake.
  bool StartLocalServer(int) override { return false; }

  // The thread that made the fake.
  ui::MainThread& main_thread() override { return main_thread_; }

 private:
  // Default-constructed and handed out by reference, so a derived test can change it before the
  // code under test reads it.
  PublicationSettings settings_;
  // Taken from the running process when the fake is built, not left empty like the other answers.
  os::FolderEnvironment folders_ = os::FolderEnvironment::FromProcess();
  // Must stay declared before variables_. Members are built in declaration order, and variables_
  // is constructed from this document.
  xml::Document state_document_;
  PubVariables variables_{state_document_};
  ui::MainThread main_thread_;
};

}  // namespace kestrune::testing
