// A publication stand-in for the IPC command tests: variables in a map, a small package, a
// data folder on disk, and a record of every call that reaches scripts or files.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc/ipc_command_host.h"
#include "package/entry_name_index.h"
#include "platform/xml/node.h"

namespace kestrune::test {

// The fake host behind the IPC command tests. Tests read the calls vector to see which requests
// reached scripts or files, in order, as "url", "call [unit] line", "virtual" and "extract ... ->
// ..." strings. Members that server threads may touch are guarded by mutex.
class FakeIpcHost : public IpcCommandHost {
 public:
  explicit FakeIpcHost(std::string data_folder) : data_folder_(std::move(data_folder)) {}

  std::string DataFolder() override { return data_folder_; }
  // Stays empty until a test sets it, which leaves absolute targets outside the data folder
  // refused.
  std::string StorageFolder() override { return storage_folder; }
  bool IsClosing() override { return closing; }
  std::string storage_folder;

  // Returns the default when the name was never set.
  std::string GetPubVariable(std::string_view name, std::string_view default_value) override {
    std::lock_guard lock(mutex);
    auto it = variables.find(std::string(name));
    return it == variables.end() ? std::string(default_value) : it->second;
  }
  // The stored flag is kept in a separate map so tests can check it per name.
  void SetPubVariable(std::string_view name, std::string_view value, bool stored) override {
    std::lock_guard lock(mutex);
    variables[std::string(name)] = std::string(value);
    stored_flags[std::string(name)] = stored;
  }

  // Re-reads the settings from general on every call, so a test that resets general changes the
  // next lookup; general.get() may be null.
  const PublicationSettings& Settings() override {
    settings = ReadPublicationSettings(general.get());
    return settings;
  }
  // Wrapping the value lets a test see that it went through this call.
  std::string DecipherProtectedString(std::string_view stored) override { return "plain(" + std::string(stored) + ")"; }
  // An XOR with 0x5A; applying it twice gives back the input.
  std::string DecipherText(std::string_view bytes) override {
    std::string out(bytes);
    for (char& c : out) c = static_cast<char>(c ^ 0x5A);
    return out;
  }
  std::string GetLocalString(std::string_view name) override { return name == "hello" ? "Grüße" : std::string(); }

  void ExecuteScriptUrl(std::string_view url) override {
    std::lock_guard lock(mutex);
    calls.push_back("url " + std::string(url));
  }
  std::string CallScriptLineFunc(std::string_view unit, std::string_view call_line,
                                 std::string_view default_value) override {
    std::lock_guard lock(mutex);
    // The call is recorded before any throw, so a failing call still shows up in calls.
    calls.push_back("call [" + std::string(unit) + "] " + std::string(call_line));
    // The "fail" prefix throws; the "missing" prefix returns the caller's default.
    if (call_line.starts_with("fail")) throw std::runtime_error("script error");
    if (call_line.starts_with("missing")) return std::string(default_value);
    return "result of " + std::string(call_line);
  }

  bool FindPackageEntry(std::string_view package_path) override {
    // Folds the path first, so the keys of entries must already be folded.
    return entries.contains(FoldEntryName(package_path));
  }
  void WriteVirtualFile(std::string_view package_path) override {
    std::lock_guard lock(mutex);
    calls.push_back("virtual " + std::string(package_path));
  }
  // Throws when the entry is absent, and returns false when the target file cannot be opened. The
  // handler treats the first as a failed command and still replies with the path in the second
  // case.
  bool ExtractPackageEntryToFile(std::string_view package_path, const std::string& target_path) override {
    {
      std::lock_guard lock(mutex);
      calls.push_back("extract " + std::string(package_path) + " -> " + target_path);
    }
    auto it = entries.find(FoldEntryName(package_path));
    if (it == entries.end()) throw std::runtime_error("no such entry");
    std::ofstream out(target_path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << it->second;
    return true;
  }
  std::string ReadPackageEntry(std::string_view package_path) override {
    auto it = entries.find(FoldEntryName(package_path));
    if (it == entries.end()) throw std::runtime_error("no such entry");
    return it->second;
  }
  std::vector<std::string> SiteArchiveEntryNames() override {
    // Lets a test make the site listing fail.
    if (site_archive_broken) throw std::runtime_error("archive unreadable");
    return site_names;
  }
  std::string PhpScriptFolder() override { return "/site/scripts/"; }

  // Readers for tests that run the host behind a server's threads.
  std::optional<std::string> Variable(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = variables.find(name);
    return it == variables.end() ? std::nullopt : std::optional(it->second);
  }
  // Uses operator[], so an unknown name is inserted as false.
  bool Stored(const std::string& name) {
    std::lock_guard lock(mutex);
    return stored_flags[name];
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::string data_folder_;
  // Atomic because a test may set it while server threads read it.
  std::atomic<bool> closing{false};
  bool site_archive_broken = false;
  std::map<std::string, std::string> variables;
  std::map<std::string, bool> stored_flags;
  // Null means the publication has no general settings.
  std::unique_ptr<xml::Node> general;
  PublicationSettings settings;
  std::map<std::string, std::string> entries;  // folded name -> bytes
  std::vector<std::string> site_names;
  std::vector<std::string> calls;
};

}  // namespace kestrune::test
