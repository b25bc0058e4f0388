// The browser windows' view of the publication, over the publication manager.
#pragma once

#include "windows/window_host.h"

namespace kestrune {

class TZVPubManager;

// Forwards every call to the manager, which must outlive it.
class ShellWindowHost final : public WindowHost {
 public:
  // Keeps only a reference: the manager is neither copied nor owned, and nothing here checks that
  // it is still alive.
  explicit ShellWindowHost(TZVPubManager& manager) : manager_(manager) {}

  const PublicationSettings& Settings() const override;
  const xml::Document* RuntimeOptions() const override;
  const std::string& PublicationFile() const override;
  const std::string& ApplicationTitle() const override;
  const std::string& InternalBaseUrl() const override;
  const std::string& DefaultCharset() const override;
  const std::string& DownloadFilter() const override;
  bool Closing() const override;
  PubVariables& Variables() override;
  PublicationScripts* Scripts() override;
  std::string GetLocalString(std::string_view id) const override;
  std::string LocalizeCaption(std::string_view caption) const override;
  std::optional<std::string> ExtractPackageEntryToMemory(std::string_view path) override;
  std::string ExtractEntryToTempFile(std::string_view name, bool keep_name) override;
  void WriteDebugLog(std::string_view line) noexcept override;
  void ShowNotification(const std::string& title, const std::string& body) override;
  // True only when the message was handed to the manager's user interface; false when the manager
  // has no such service.
  bool ShowException(const std::string& message) override;
  void ApplicationRestore() override;
  // Reached once the first page is on screen; it starts the publication's PHP processes.
  void FirstPageShown() override;
  MainWindow* MainForm() const override;
  void SetMainForm(MainWindow* window) override;

 private:
  // As a reference member it binds the host to one manager for its whole life, and the host cannot
  // be assigned to.
  TZVPubManager& manager_;
};

}  // namespace kestrune
