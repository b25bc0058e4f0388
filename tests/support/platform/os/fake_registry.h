// An in-memory registry for tests: any root can be seeded, writes can be made to fail.
#pragma once

#include <mutex>
#include <set>

#include "platform/os/registry/registry.h"
#include "platform/os/registry/registry_tree.h"

namespace kestrune::os {

class FakeRegistry final : public Registry {
 public:
  std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::string_view path) override;
  std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::string_view path) override;

  // Puts a value in place whatever the root (a machine value, a value of an odd type...).
  void Seed(RegistryRoot root, std::string_view path, std::string_view name, const RegistryValue& value);
  void SetWritable(RegistryRoot root, bool writable);
  void FailWrites(bool fail);

  std::optional<RegistryValue> Read(RegistryRoot root, const std::string& path, std::string_view name) const;
  bool Write(RegistryRoot root, const std::string& path, std::string_view name, const RegistryValue& value);

 private:
  mutable std::mutex mutex_;
  RegistryTree tree_;
  std::set<RegistryRoot> writable_{RegistryRoot::kCurrentUser};
  bool fail_writes_ = false;
};

}  // namespace kestrune::os
