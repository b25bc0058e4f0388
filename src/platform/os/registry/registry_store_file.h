// The registry's real back end: the user's own root kept in a store file of ours (saved whole to
// a temporary name and renamed over the old one), the other roots read-only with the few
// machine values this platform answers for (the C++ run-time that PHP needs counts as present).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os/registry/registry.h"
#include "platform/os/registry/registry_tree.h"

namespace kestrune::os {

class RegistryStoreFile final : public Registry {
 public:
  explicit RegistryStoreFile(std::filesystem::path file);

  // $XDG_CONFIG_HOME/kestrune/registry.store, or the same below ~/.config.
  static std::filesystem::path DefaultPath();

  std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::string_view path) override;
  std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::string_view path) override;

  // Set when the store file was not a store: it was moved aside to "<file>.damaged" and the
  // store started empty, so nothing in it is lost.
  std::optional<std::string> damage_report() const;

  // Used by the keys it hands out; path is already normalized.
  std::optional<RegistryValue> Read(RegistryRoot root, const std::string& path, std::string_view name);
  bool Write(const std::string& path, std::string_view name, const RegistryValue& value);

 private:
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
  };

  bool ReloadIfChanged();  // false when the file exists but cannot be read
  bool Save();
  bool HasKey(RegistryRoot root, const std::string& path);

  const std::filesystem::path file_;
  const RegistryTree machine_;
  mutable std::mutex mutex_;
  RegistryTree user_;
  std::optional<FileStamp> loaded_;
  std::optional<std::string> damage_report_;
};

}  // namespace kestrune::os
