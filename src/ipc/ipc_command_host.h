// What the IPC commands reach in the running publication. The publication manager implements it;
// every call comes from an IPC connection's thread, several at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/xml/node.h"
#include "publication/publication_settings.h"

namespace kestrune {

class IpcCommandHost {
 public:
  virtual ~IpcCommandHost() = default;

  // The data folder as a real path (no trailing "/").
  virtual std::string DataFolder() = 0;
  // The publication's storage folder as a real path (no trailing "/"); empty when it has none.
  virtual std::string StorageFolder() = 0;
  // The publication is closing or the application is ending.
  virtual bool IsClosing() = 0;

  virtual std::string GetPubVariable(std::string_view name, std::string_view default_value) = 0;
  virtual void SetPubVariable(std::string_view name, std::string_view value, bool stored) = 0;

  // The publication settings' general node; read only while the publication runs. May be null.
  virtual const PublicationSettings& Settings() = 0;
  virtual std::string DecipherProtectedString(std::string_view stored) = 0;
  // Deciphers bytes with the publication's own key (PubID and the program's stored text).
  virtual std::string DecipherText(std::string_view bytes) = 0;
  virtual std::string GetLocalString(std::string_view name) = 0;

  // Runs a script URL ("dodudizu://...") as the main window would. Must not wait for a main
  // thread that may itself be waiting inside the PHP call that sent this command.
  virtual void ExecuteScriptUrl(std::string_view url) = 0;
  // Calls a routine of a compiled unit's engine (empty unit or no such engine: the user
  // scripter); the same rule about the main thread applies.
  virtual std::string CallScriptLineFunc(std::string_view unit, std::string_view call_line,
                                         std::string_view default_value) = 0;

  // Package entries ("\"-separated package paths).
  virtual bool FindPackageEntry(std::string_view package_path) = 0;
  // Writes the entry as a virtual file at the data folder + path.
  virtual void WriteVirtualFile(std::string_view package_path) = 0;
  // Creates the file at target_path (create-always) and extracts the entry into it. False when
  // the file could not be created (nothing extracted); throws when extraction fails.
  virtual bool ExtractPackageEntryToFile(std::string_view package_path, const std::string& target_path) = 0;
  // An entry's bytes in memory; throws when it cannot be read.
  virtual std::string ReadPackageEntry(std::string_view package_path) = 0;
  // The site archive's entry names in table order; throws when the archive cannot be read.
  virtual std::vector<std::string> SiteArchiveEntryNames() = 0;

  virtual std::string PhpScriptFolder() = 0;
};

}  // namespace kestrune
