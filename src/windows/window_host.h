// The publication as the browser windows see it: its settings and texts, its variables and
// scripts, its package entries, the debug log and the little state the windows read or set. The
// program gives the one over the publication manager (src/app/shell_window_host.h); it outlives
// every window built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/xml/document.h"
#include "publication/pub_variables.h"
#include "publication/publication_settings.h"

namespace kestrune {

class MainWindow;
class PublicationScripts;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Read once the publication has started.
  virtual const PublicationSettings& Settings() const = 0;
  // The runtime options document; null when there is none.
  virtual const xml::Document* RuntimeOptions() const = 0;
  virtual const std::string& PublicationFile() const = 0;
  virtual const std::string& ApplicationTitle() const = 0;
  // "http://<internal host>/"; empty before the publication has one.
  virtual const std::string& InternalBaseUrl() const = 0;
  virtual const std::string& DefaultCharset() const = 0;
  // The MIME types whose downloads are refused ("dlfilter").
  virtual const std::string& DownloadFilter() const = 0;
  // The publication closes or the application terminates. Any thread.
  virtual bool Closing() const = 0;

  // Any thread (they keep their own lock).
  virtual PubVariables& Variables() = 0;
  // The publication's script engines; null before they exist and after the close.
  virtual PublicationScripts* Scripts() = 0;

  virtual std::string GetLocalString(std::string_view id) const = 0;
  // The caption with its "%key%" parts replaced by the localized strings.
  virtual std::string LocalizeCaption(std::string_view caption) const = 0;

  // The entry's bytes; nullopt when there is none.
  virtual std::optional<std::string> ExtractPackageEntryToMemory(std::string_view path) = 0;
  // The entry as a real file of the publication's temporary folder, extracted once per run;
  // empty on failure or when there is no such entry.
  virtual std::string ExtractEntryToTempFile(std::string_view name, bool keep_name) = 0;

  virtual void WriteDebugLog(std::string_view line) noexcept = 0;
  // Returns at once; the notification is presented later.
  virtual void ShowNotification(const std::string& title, const std::string& body) = 0;
  // Shows the message as the application shows exceptions; false when there is nothing that
  // shows them (the caller then shows it itself).
  virtual bool ShowException(const std::string& message) = 0;
  // The program's restore from the task bar (brings the current HTML dialog back).
  virtual void ApplicationRestore() = 0;
  // The main window has shown its first page: what waited so as not to compete with it may start.
  virtual void FirstPageShown() {}

  // The window the runtime treats as the main one; null when none is.
  virtual MainWindow* MainForm() const = 0;
  virtual void SetMainForm(MainWindow* window) = 0;
};

}  // namespace kestrune
