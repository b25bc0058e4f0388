// A virtual environment in memory for tests of the code above it: files and folders are kept in
// maps, every call is logged in order, and Init or file creation can be made to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/os/registry/registry_tree.h"
#include "platform/virt/virtual_environment.h"

namespace kestrune::virt {

class FakeVirtualEnvironment final : public VirtualEnvironment {
 public:
  bool Init(std::span<const uint8_t> engine_image) override;
  bool IsReady() const override;
  void Close() override;

  void EnableOption(uint32_t option, bool enable) override;
  bool IsOptionEnabled(uint32_t option) const override;
  void AddStubCandidate(const std::filesystem::path& program) override;
  uint32_t HookFunction(std::string_view module, std::string_view function, bool enable) override;
  bool HasOriginalFunction(uint32_t hook) const override;

  bool CreateVirtualDirectory(const std::filesystem::path& path) override;
  std::unique_ptr<VirtualFileWriter> CreateVirtualFile(const std::filesystem::path& path,
                                                       const VirtualFileOptions& options = {}) override;
  bool DeleteVirtualFile(const std::filesystem::path& path) override;
  bool IsVirtual(const std::filesystem::path& path) const override;
  std::filesystem::path MapPath(const std::filesystem::path& path) const override;

  void SetHidden(const std::filesystem::path& path, bool hidden) override;
  bool IsHidden(const std::filesystem::path& path) const override;

  std::unique_ptr<os::RegistryKey> CreateVirtualRegistryKey(os::RegistryRoot root, std::string_view path) override;
  int32_t RegisterComLibrary(const std::filesystem::path& library) override;

  bool IsAttachedProcess(pid_t pid) const override;
  bool AttachToProcess(pid_t pid) override;
  bool DetachFromProcess(pid_t pid) override;
  bool LoadLibraryIntoProcess(pid_t pid, const std::filesystem::path& library) override;

  // Knobs.
  bool fail_init = false;
  bool fail_hooks = false;                      // HookFunction returns 0
  std::set<std::filesystem::path> fail_create;  // CreateVirtualFile returns nullptr for these

  // What happened: "EnableOption(8,on)", "CreateVirtualFile(/d/x,always)", ... in call order.
  std::vector<std::string> calls() const;
  std::optional<std::string> FileContent(const std::filesystem::path& path) const;
  bool HasFolder(const std::filesystem::path& path) const;
  std::optional<os::RegistryValue> RegistryValueAt(os::RegistryRoot root, std::string_view path,
                                                   std::string_view name) const;

  // Used by the fake's writers and keys.
  void StoreFile(const std::filesystem::path& path, std::string content);
  bool StoreRegistryValue(os::RegistryRoot root, const std::string& path, std::string_view name,
                          const os::RegistryValue& value);

 private:
  void Log(std::string call);  // mutex held

  mutable std::mutex mutex_;
  bool ready_ = false;
  std::vector<std::string> calls_;
  std::map<std::filesystem::path, std::string> files_;
  std::set<std::filesystem::path> folders_;
  std::set<std::filesystem::path> hidden_;
  std::map<uint32_t, bool> options_;
  std::set<pid_t> attached_;
  uint32_t hooks_ = 0;
  os::RegistryTree registry_;
};

}  // namespace kestrune::virt
