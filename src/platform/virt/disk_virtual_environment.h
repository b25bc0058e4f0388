// The virtual environment's real back end: tracked real files beside existing folders and
// mapped folders in the run's private area (see virtual_environment.h).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/os/registry/registry_tree.h"
#include "platform/os/system/process_info.h"
#include "platform/virt/shared_folder_record.h"
#include "platform/virt/text_store.h"
#include "platform/virt/virtual_environment.h"
#include "platform/virt/virtual_journal.h"

namespace kestrune::virt {

class DiskVirtualEnvironment final : public VirtualEnvironment {
 public:
  // The name of the environment's area inside a run folder.
  static constexpr const char* kAreaName = "virt";
  static constexpr const char* kJournalName = "journal";

  // run_folder: this run's private folder (os::RunFolder); Init makes the area inside it.
  explicit DiskVirtualEnvironment(std::filesystem::path run_folder);
  // run: the process that counts as this run in shared folders' records (tests give another).
  DiskVirtualEnvironment(std::filesystem::path run_folder, os::ProcessIdentity run);
  ~DiskVirtualEnvironment() override;

  // Removes the files that a dead run's environment left outside its run folder. Made to be
  // given to os::RunFolder::Create, which then removes the folder itself.
  static void RecoverCrashedRun(const std::filesystem::path& stale_run_folder);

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
  using VirtualEnvironment::ShareFolder;
  bool ShareFolder(const std::filesystem::path& path, const std::string& package) override;
  using VirtualEnvironment::ReuseVirtualFile;
  bool ReuseVirtualFile(const std::string& path, const VirtualFileOptions& options,
                        const ExpectedBytes& expected) override;
  void RemoveOtherPackagesFiles() override;
  std::vector<std::string> TakeNotices() override;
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

  // For the in-memory registry keys.
  std::optional<os::RegistryValue> ReadRegistryValue(os::RegistryRoot root, const std::string& path,
                                                     std::string_view name) const;
  bool WriteRegistryValue(os::RegistryRoot root, const std::string& path, std::string_view name,
                          const os::RegistryValue& value);

 private:
  struct TrackedFile {
    std::filesystem::path real;
    FileIdentity identity;
    bool in_area = false;                  // removed with the area; no journal entry
    SharedFolderRecord* shared = nullptr;  // listed in a shared folder's record; no journal entry
  };
  // A file of a shared folder that an earlier run of the package left and this run uses as it
  // is: kept apart from files_, as a large site has thousands, each known by its path alone
  // (in reused_paths_). It moves to files_ once the run writes or deletes it.
  struct ReusedFile {
    FileIdentity identity;
    SharedFolderRecord* shared = nullptr;
  };
  struct Hook {
    std::string module;
    std::string function;
    bool enabled = false;
  };

  // The real path of a path at or below a virtual folder; empty when there is none. Mutex held.
  std::filesystem::path FolderMapping(const std::filesystem::path& normalized) const;
  std::filesystem::path NewAreaFolder(const char* kind);  // mutex held
  bool StillOurs(const TrackedFile& file) const;
  void TakeReused(const std::filesystem::path& normalized);  // mutex held
  std::unique_ptr<VirtualFileWriter> CreateBesideRealFiles(const std::filesystem::path& path,
                                                           const VirtualFileOptions& options);
  SharedFolderRecord* SharedRecordFor(const std::string& path) const;  // mutex held
  // Below a shared folder everything is reached beneath it, never through a link. Mutex held.
  bool CreateSharedDirectory(SharedFolderRecord& shared, const std::filesystem::path& path);
  std::unique_ptr<VirtualFileWriter> CreateInSharedFolder(SharedFolderRecord& shared, os::UniqueFd folder,
                                                          const std::string& name, const std::filesystem::path& path,
                                                          const VirtualFileOptions& options);
  std::unique_ptr<VirtualFileWriter> ReopenSharedFile(const TrackedFile& file, const VirtualFileOptions& options);
  bool RemoveSharedFile(const TrackedFile& file);
  // Why a path below a shared folder could not be opened, for the debug log. Mutex held.
  void NoteRefused(const std::filesystem::path& path, int error);
  void Note(std::string line);  // mutex held

  const std::filesystem::path run_folder_;
  const std::filesystem::path area_;
  mutable std::mutex mutex_;
  bool ready_ = false;
  pid_t owner_pid_ = 0;  // a forked child must not remove its parent's files
  std::optional<os::ProcessIdentity> run_identity_;
  std::vector<std::unique_ptr<SharedFolderRecord>> shared_;
  std::vector<std::string> notices_;
  size_t notices_dropped_ = 0;
  uint64_t next_area_id_ = 0;
  VirtualJournal journal_;
  std::map<std::filesystem::path, std::filesystem::path> folders_;  // virtual -> real
  std::unordered_map<std::string, TrackedFile> files_;              // by the path's text
  ViewMap<ReusedFile> reused_;                                      // by the path's text, in reused_paths_
  TextStore reused_paths_;
  std::unordered_set<std::string> hidden_;  // the paths' texts
  std::map<uint32_t, bool> options_;
  std::vector<std::filesystem::path> stub_candidates_;
  std::vector<Hook> hooks_;
  std::set<pid_t> attached_;
  std::vector<std::pair<pid_t, std::filesystem::path>> loaded_libraries_;
  std::vector<std::filesystem::path> com_libraries_;
  os::RegistryTree registry_;
};

}  // namespace kestrune::virt
