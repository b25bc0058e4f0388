// The IPC commands' view of the running publication: the publication manager's folders, flags,
// variables, settings, strings and package entries, and its scripts reached on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ipc/ipc_command_host.h"

namespace kestrune {

class TZVPubManager;

// The second half of the key that deciphers command 6's bytes (the first half is the
// publication's PubID); the PHP side enciphers with the same key.
inline constexpr char kDefaultIpcTextKey[] = "KvrIpcT";
// The fixed initialisation value of that decipher (counter mode).
inline constexpr uint32_t kIpcTextIvLow = 0x5A564B52;
inline constexpr uint32_t kIpcTextIvHigh = 0x00495043;

struct PublicationIpcSettings {
  std::string text_key = kDefaultIpcTextKey;
  // Longest wait for the main thread to run a script call of commands 9 and 11; by then the PHP
  // request that sent it has reached its own limit.
  std::chrono::milliseconds script_call_limit{300000};
};

class PublicationIpcHost final : public IpcCommandHost {
 public:
  PublicationIpcHost(TZVPubManager& manager, PublicationIpcSettings settings = {});

  // Script calls waiting now or sent later fail at once (the server is stopping).
  void StopScriptCalls() { stopped_ = true; }

  std::string DataFolder() override;
  std::string StorageFolder() override;
  bool IsClosing() override;

  std::string GetPubVariable(std::string_view name, std::string_view default_value) override;
  void SetPubVariable(std::string_view name, std::string_view value, bool stored) override;

  const PublicationSettings& Settings() override;
  std::string DecipherProtectedString(std::string_view stored) override;
  std::string DecipherText(std::string_view bytes) override;
  std::string GetLocalString(std::string_view name) override;

  void ExecuteScriptUrl(std::string_view url) override;
  std::string CallScriptLineFunc(std::string_view unit, std::string_view call_line,
                                 std::string_view default_value) override;

  bool FindPackageEntry(std::string_view package_path) override;
  // Refuses internal entries and targets that a symbolic link would lead out of the data folder.
  void WriteVirtualFile(std::string_view package_path) override;
  bool ExtractPackageEntryToFile(std::string_view package_path, const std::string& target_path) override;
  std::string ReadPackageEntry(std::string_view package_path) override;
  std::vector<std::string> SiteArchiveEntryNames() override;

  std::string PhpScriptFolder() override;

 private:
  std::string OnMainThread(std::function<std::string()> work);

  TZVPubManager& manager_;
  const PublicationIpcSettings settings_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kestrune
