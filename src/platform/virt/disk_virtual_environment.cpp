/*
 * Keeps one run's virtual files, folders and registry keys, and maps each normalized virtual path
 * to the real file that backs it. A file can be made beside real files and recorded in the
 * journal, kept in the run's private area folder under the run folder, or placed in a folder
 * shared with other runs through a SharedFolderRecord. Init must succeed before most calls do
 * anything, and mutex_ guards all state. Writers go back to the caller as DiskFileWriter, whose
 * close and abandon callbacks finish or undo shared-folder files. Close removes what the run still
 * owns, but only in the process that ran Init.
 */
#include "platform/virt/disk_virtual_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "platform/os/files/run_folder.h"

namespace kestrune::virt {
namespace {

namespace fs = std::filesystem;

// Owns one open descriptor. Close runs after_close at most once. The destructor closes a
// descriptor still open and runs on_abandon if it is still set.
class DiskFileWriter final : public VirtualFileWriter {
 public:
  DiskFileWriter(int fd, fs::path real) : fd_(fd), real_(std::move(real)) {}
  // A writer dropped without a successful Close still has on_abandon set, so a temporary file is
  // removed here. This includes a Close whose close() failed, because that throw comes before
  // on_abandon is cleared.
  ~DiskFileWriter() override {
    if (fd_ >= 0) close(fd_);
    if (on_abandon_) on_abandon_();
  }
  // A file written under another name: after_close puts it in place, on_abandon removes it
  // when the writer is dropped without Close.
  void SetFinish(std::function<void()> after_close, std::function<void()> on_abandon) {
    after_close_ = std::move(after_close);
    on_abandon_ = std::move(on_abandon);
  }

  // A short write moves the span past the bytes taken; for example, 10 bytes with write returning
  // 4 leaves 6 for the next pass. EINTR retries without moving the span.
  void Write(std::span<const uint8_t> bytes) override {
    if (fd_ < 0) throw Error("The virtual file " + real_.string() + " is already closed");
    while (!bytes.empty()) {
      ssize_t done = write(fd_, bytes.data(), bytes.size());
      if (done < 0) {
        if (errno == EINTR) continue;
        throw Error("Cannot write the virtual file " + real_.string() + ": " + std::strerror(errno));
      }
      bytes = bytes.subspan(static_cast<size_t>(done));
    }
  }

  // fd_ becomes -1 before any throw, so a second Close returns at once. on_abandon is cleared only
  // after close succeeds. An exception from after_close, such as a failed rename, reaches the
  // caller.
  void Close() override {
    if (fd_ < 0) return;
    int result = close(fd_);
    fd_ = -1;
    if (result != 0) throw Error("Cannot write the virtual file " + real_.string() + ": " + std::strerror(errno));
    on_abandon_ = nullptr;
    if (after_close_) std::exchange(after_close_, nullptr)();
  }

  const fs::path& real_path() const override { return real_; }

 private:
  int fd_;
  fs::path real_;
  std::function<void()> after_close_;
  std::function<void()> on_abandon_;
};

// Forwards each read and write, with its root and normalized path, to the environment, which takes
// the lock. The environment must outlive the key.
class VirtualRegistryKey final : public os::RegistryKey {
 public:
  VirtualRegistryKey(DiskVirtualEnvironment& environment, os::RegistryRoot root, std::string path)
      : environment_(environment), root_(root), path_(std::move(path)) {}
  std::optional<os::RegistryValue> ReadValue(std::string_view name) const override {
    return environment_.ReadRegistryValue(root_, path_, name);
  }
  bool WriteValue(std::string_view name, const os::RegistryValue& value) override {
    return environment_.WriteRegistryValue(root_, path_, name, value);
  }

 private:
  DiskVirtualEnvironment& environment_;
  os::RegistryRoot root_;
  std::string path_;
};

// Owner-only permissions; the execute bit is added only for executable files.
mode_t FileMode(const VirtualFileOptions& options) { return options.executable ? 0700 : 0600; }

// Follows symbolic links, unlike IsFolderAt.
bool IsFolder(const fs::path& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The notices a run keeps for its caller to take; a run that meets more says how many it dropped.
constexpr size_t kMaxNotices = 100;

// name in the folder open at folder_fd (AT_FDCWD: a path), shown as real.
std::unique_ptr<DiskFileWriter> OpenWriterAt(int folder_fd, const char* name, const fs::path& real, int flags,
                                             mode_t mode, FileIdentity* created) {
  // O_NOFOLLOW refuses a link at the final name. fchmod sets the exact mode, because open's mode
  // is reduced by the umask and ignored for an existing file. errno is saved around close so the
  // caller sees the cause of the failure. The identity goes to created so later checks can tell
  // whether the path still holds this file.
  int fd = openat(folder_fd, name, flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  auto identity = RegularFileIdentity(fd);
  if (fchmod(fd, mode) != 0 || !identity) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  *created = *identity;
  return std::make_unique<DiskFileWriter>(fd, real);
}

// With AT_FDCWD, real is used as an ordinary path.
std::unique_ptr<DiskFileWriter> OpenWriter(const fs::path& real, int flags, mode_t mode, FileIdentity* created) {
  return OpenWriterAt(AT_FDCWD, real.c_str(), real, flags, mode, created);
}

// Checks the entry itself, not what a link points to.
bool IsFolderAt(int folder_fd, const char* name) {
  struct stat info;
  return fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// area_ is the folder named kAreaName inside the run folder.
DiskVirtualEnvironment::DiskVirtualEnvironment(fs::path run_folder)
    : run_folder_(std::move(run_folder)), area_(run_folder_ / kAreaName) {}

// Pins the run identity that shared-folder records use instead of the current process's identity.
DiskVirtualEnvironment::DiskVirtualEnvironment(fs::path run_folder, os::ProcessIdentity run)
    : run_folder_(std::move(run_folder)), area_(run_folder_ / kAreaName), run_identity_(run) {}

DiskVirtualEnvironment::~DiskVirtualEnvironment() { Close(); }

// Replays the journal left in the area of a run folder that is not this run's.
void DiskVirtualEnvironment::RecoverCrashedRun(const fs::path& stale_run_folder) {
  VirtualJournal::Replay(stale_run_folder / kAreaName / kJournalName);
}

// Returns true at once when already ready. Any Error while checking folders or opening the journal
// leaves ready_ false and returns false. An existing area folder is accepted but must still pass
// the private-folder check.
bool DiskVirtualEnvironment::Init(std::span<const uint8_t> engine_image) {
  std::lock_guard lock(mutex_);
  if (ready_) return true;
  if (engine_image.empty() || engine_image[0] != 'M') return false;
  try {
    os::CheckPrivateFolder(run_folder_);
    if (mkdir(area_.c_str(), 0700) != 0 && errno != EEXIST) return false;
    os::CheckPrivateFolder(area_);
    journal_ = VirtualJournal(area_ / kJournalName);
  } catch (const Error&) {
    return false;
  }
  // Recorded so that Close in a forked child resets state without deleting the parent's files.
  owner_pid_ = getpid();
  ready_ = true;
  return true;
}

bool DiskVirtualEnvironment::IsReady() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

// Removes tracked files beside real files only while they still have their recorded identity.
// Files and folders inside the area go with the area tree. Every process clears its state, after
// which Init can run again.
void DiskVirtualEnvironment::Close() {
  std::lock_guard lock(mutex_);
  if (!ready_) return;
  if (getpid() == owner_pid_) {
    for (const auto& [path, file] : files_)
      if (!file.in_area && !file.shared && StillOurs(file)) unlink(file.real.c_str());
    // The last run that uses a shared folder removes what the shell wrote there.
    for (const auto& record : shared_) record->Leave();
    os::RemoveTree(area_);
  }
  journal_ = VirtualJournal();
  files_.clear();
  reused_ = ViewMap<ReusedFile>();
  reused_paths_ = TextStore();
  shared_.clear();
  folders_.clear();
  hidden_.clear();
  registry_ = os::RegistryTree();
  ready_ = false;
}

// Records the flag only; an option never set reads as disabled.
void DiskVirtualEnvironment::EnableOption(uint32_t option, bool enable) {
  std::lock_guard lock(mutex_);
  options_[option] = enable;
}

bool DiskVirtualEnvironment::IsOptionEnabled(uint32_t option) const {
  std::lock_guard lock(mutex_);
  auto it = options_.find(option);
  return it != options_.end() && it->second;
}

void DiskVirtualEnvironment::AddStubCandidate(const fs::path& program) {
  std::lock_guard lock(mutex_);
  stub_candidates_.push_back(program);
}

// Records the request only. The handle is 1-based, so the first hook is 1; 0 means not ready.
// HasOriginalFunction accepts exactly 1 through hooks_.size().
uint32_t DiskVirtualEnvironment::HookFunction(std::string_view module, std::string_view function, bool enable) {
  std::lock_guard lock(mutex_);
  if (!ready_) return 0;
  hooks_.push_back({std::string(module), std::string(function), enable});
  return static_cast<uint32_t>(hooks_.size());
}

bool DiskVirtualEnvironment::HasOriginalFunction(uint32_t hook) const {
  std::lock_guard lock(mutex_);
  return hook >= 1 && hook <= hooks_.size();
}

// The caller holds mutex_. The walk goes upward from the path, so the deepest mapped ancestor
// wins. With /data/x mapped to area/folders/3, /data/x/a/b gives area/folders/3/a/b and /data/x
// itself gives area/folders/3. Returns empty at the root or an empty path.
fs::path DiskVirtualEnvironment::FolderMapping(const fs::path& normalized) const {
  for (fs::path at = normalized;; at = at.parent_path()) {
    if (auto it = folders_.find(at); it != folders_.end()) {
      fs::path relative = normalized.lexically_relative(at);
      return relative == "." ? it->second : it->second / relative;
    }
    if (at == at.root_path() || at.empty()) return {};
  }
}

// Makes area/kind/N, where N comes from ++next_area_id_. The kind folder may already exist, but
// the numbered folder must be new. Returns empty on any failure.
fs::path DiskVirtualEnvironment::NewAreaFolder(const char* kind) {
  fs::path kind_folder = area_ / kind;
  if (mkdir(kind_folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  fs::path folder = kind_folder / std::to_string(++next_area_id_);
  if (mkdir(folder.c_str(), 0700) != 0) return {};
  return folder;
}

// False when the path is gone, is not a regular file, or now holds another file.
bool DiskVirtualEnvironment::StillOurs(const TrackedFile& file) const {
  auto identity = RegularFileIdentity(file.real);
  return identity && *identity == file.identity;
}

// The order matters. A name already used by a virtual file fails; inside a mapped folder the
// folders are made for real there; under a shared folder the shared rules apply; an existing real
// path counts only if it is a folder; otherwise a new area folder is mapped.
bool DiskVirtualEnvironment::CreateVirtualDirectory(const fs::path& path) {
  fs::path virtual_path = NormalizeVirtualPath(path);
  std::lock_guard lock(mutex_);
  if (!ready_ || virtual_path.empty() || files_.contains(virtual_path.native()) ||
      reused_.contains(virtual_path.native()))
    return false;
  if (fs::path mapped = FolderMapping(virtual_path); !mapped.empty()) {
    std::error_code error;
    fs::create_directories(mapped, error);
    return IsFolder(mapped);
  }
  if (SharedFolderRecord* shared = SharedRecordFor(virtual_path.native()))
    return CreateSharedDirectory(*shared, virtual_path);
  struct stat info;
  if (stat(virtual_path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);  // a real folder wins
  fs::path real = NewAreaFolder("folders");
  if (real.empty()) return false;
  folders_[virtual_path] = real;
  return true;
}

bool DiskVirtualEnvironment::CreateSharedDirectory(SharedFolderRecord& shared, const fs::path& path) {
  std::string name;
  // A parent that cannot be opened for any reason other than a link, or a parent that is not
  // writable, falls through to an area folder.
  const os::UniqueFd parent = shared.OpenParent(path, &name);
  if (parent.valid()) {
    struct stat info;
    if (fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {  // a real folder wins
      // An existing real folder is noted with the record as used.
      if (S_ISDIR(info.st_mode)) shared.UsesFolder(path);
      if (S_ISLNK(info.st_mode)) NoteRefused(path, ELOOP);
      return S_ISDIR(info.st_mode);
    }
    // The folder is made there for real: PHP reaches the files inside it by their paths below
    // the data folder, and other runs see the same folder.
    if (faccessat(parent.get(), ".", W_OK, 0) == 0) {
      try {
        // Recorded before mkdirat, so the record lists the folder before it exists. EEXIST with a
        // real folder counts as success when another run made it first.
        shared.RecordFolder(path);
        if (mkdirat(parent.get(), name.c_str(), 0700) == 0 ||
            (errno == EEXIST && IsFolderAt(parent.get(), name.c_str())))
          return true;
      } catch (const Error&) {
        // Not recorded: the folder is kept in the area instead.
      }
    }
  } else if (errno == ELOOP) {
    NoteRefused(path, ELOOP);
    return false;
  }
  fs::path real = NewAreaFolder("folders");
  if (real.empty()) return false;
  folders_[path] = real;
  return true;
}

std::unique_ptr<VirtualFileWriter> DiskVirtualEnvironment::CreateVirtualFile(const fs::path& path,
                                                                             const VirtualFileOptions& options) {
  fs::path virtual_path = NormalizeVirtualPath(path);
  std::lock_guard lock(mutex_);
  if (!ready_ || virtual_path.empty()) return nullptr;
  const mode_t mode = FileMode(options);
  FileIdentity created;

  // A reused file becomes a tracked shared file first, so it goes through the reopen path below.
  TakeReused(virtual_path);
  if (auto it = files_.find(virtual_path.native()); it != files_.end()) {
    if (options.disposition == Disposition::kCreateNew) return nullptr;
    TrackedFile& file = it->second;
    bool gone = false;
    if (file.shared) {
      if (auto writer = ReopenSharedFile(file, options)) return writer;
      // ReopenSharedFile leaves ENOENT only when the file is missing. An identity mismatch sets
      // EEXIST, so gone stays false and the real file wins.
      gone = errno == ENOENT;
    } else if (StillOurs(file)) {
      return OpenWriter(file.real, O_TRUNC, mode, &created);
    } else {
      struct stat info;
      gone = lstat(file.real.c_str(), &info) != 0 && errno == ENOENT;
    }
    // Only files beside real files have journal entries to retire.
    if (!file.in_area && !file.shared) journal_.RecordRemoved(virtual_path);
    files_.erase(it);
    if (!gone) return nullptr;  // someone put a real file there: it wins
  }

  if (fs::path mapped = FolderMapping(virtual_path); !mapped.empty()) {
    if (!IsFolder(mapped.parent_path())) return nullptr;
    // A file in a mapped folder is made for real inside the area. kCreateNew fails on an existing
    // file; any other disposition truncates it.
    int flags = O_CREAT | (options.disposition == Disposition::kCreateNew ? O_EXCL : O_TRUNC);
    auto writer = OpenWriter(mapped, flags, mode, &created);
    if (writer) files_[virtual_path.native()] = {mapped, created, true};
    return writer;
  }
  return CreateBesideRealFiles(virtual_path, options);
}

std::unique_ptr<VirtualFileWriter> DiskVirtualEnvironment::CreateBesideRealFiles(const fs::path& virtual_path,
                                                                                 const VirtualFileOptions& options) {
  const fs::path folder = virtual_path.parent_path();
  // A writable shared folder takes precedence. A parent that cannot be opened refuses the file
  // with its errno. A shared folder that is not writable falls through to the checks below.
  if (SharedFolderRecord* shared = SharedRecordFor(virtual_path.native())) {
    std::string name;
    os::UniqueFd parent = shared->OpenParent(virtual_path, &name);
    if (!parent.valid()) {
      NoteRefused(virtual_path, errno);
      return nullptr;
    }
    if (faccessat(parent.get(), ".", W_OK, 0) == 0)
      return CreateInSharedFolder(*shared, std::move(parent), name, virtual_path, options);
  }
  if (!IsFolder(folder)) return nullptr;
  struct stat info;
  if (lstat(virtual_path.c_str(), &info) == 0) return nullptr;  // a real file wins
  const mode_t mode = FileMode(options);
  FileIdentity created;

  if (access(folder.c_str(), W_OK) == 0) {
    try {
      // The intent is journaled before the file exists, so a crash between open and RecordCreated
      // still leaves a trace.
      journal_.RecordIntent(virtual_path);
      auto writer = OpenWriter(virtual_path, O_CREAT | O_EXCL, mode, &created);
      if (writer) {
        journal_.RecordCreated(virtual_path, created);
        files_[virtual_path.native()] = {virtual_path, created, false};
        return writer;
      }
      // The open's errno is saved before the journal call can change it. EEXIST means a real file
      // appeared, and it wins. Other errors fall back to the area.
      const int open_error = errno;
      journal_.RecordRemoved(virtual_path);
      if (open_error == EEXIST) return nullptr;
    } catch (const Error&) {
      // Without a journal entry the file could outlive a crash: it is not made there.
      return nullptr;
    }
  }
  // The folder cannot take the file: it is kept in the area, reached through MapPath.
  fs::path holder = NewAreaFolder("files");
  if (holder.empty()) return nullptr;
  // Each area-held file gets its own numbered folder, so it keeps its own file name.
  fs::path real = holder / virtual_path.filename();
  auto writer = OpenWriter(real, O_CREAT | O_EXCL, mode, &created);
  if (writer) files_[virtual_path.native()] = {real, created, true};
  return writer;
}

// Returns the innermost shared folder strictly containing the path; the folder itself does not
// count. For the folder /srv/d, /srv/d/a is below it, while /srv/dx and /srv/d are not. A folder
// ending in '/', such as the root, needs only the prefix.
SharedFolderRecord* DiskVirtualEnvironment::SharedRecordFor(const std::string& path) const {
  SharedFolderRecord* best = nullptr;
  size_t best_depth = 0;
  for (const auto& record : shared_) {
    // Both are normalized: a path below the folder is the folder's, a separator and more.
    const std::string& folder = record->folder().native();
    const bool below = folder.ends_with('/')
                           ? path.size() > folder.size() && path.starts_with(folder)
                           : path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
    if (!below) continue;
    const size_t depth = folder.size();  // of two folders a path is below, the inner one is longer
    if (!best || depth > best_depth) {
      best = record.get();
      best_depth = depth;
    }
  }
  return best;
}

bool DiskVirtualEnvironment::ShareFolder(const fs::path& path, const std::string& package) {
  fs::path folder = NormalizeVirtualPath(path);
  std::lock_guard lock(mutex_);
  // A folder inside a virtual mapping cannot be shared. The folder must be a real folder this
  // process can write, and sharing the same folder again returns true.
  if (!ready_ || folder.empty() || !FolderMapping(folder).empty()) return false;
  if (!IsFolder(folder) || access(folder.c_str(), W_OK) != 0) return false;
  for (const auto& record : shared_)
    if (record->folder() == folder) return true;
  try {
    const os::ProcessIdentity run = run_identity_ ? *run_identity_ : os::CurrentProcessIdentity();
    auto record = std::make_unique<SharedFolderRecord>(folder, run, package);
    record->Join();
    if (record->Rebuilding())
      Note("The record of the shell's files in " + folder.string() +
           " could not be read: it is written afresh, and a file there counts as the shell's only where it holds "
           "the bytes the package ships for it");
    shared_.push_back(std::move(record));
  } catch (const Error&) {
    return false;
  }
  return true;
}

bool DiskVirtualEnvironment::ReuseVirtualFile(const std::string& path, const VirtualFileOptions& options,
                                              const ExpectedBytes& expected) {
  std::string normalized;
  // Normalizes only when needed; normalized holds the storage the reference points into.
  const std::string& virtual_path =
      IsNormalVirtualPath(path) ? path : (normalized = NormalizeVirtualPath(path).native());
  std::lock_guard lock(mutex_);
  if (!ready_ || virtual_path.empty() || options.lasting_key.empty() || files_.contains(virtual_path) ||
      reused_.contains(virtual_path))
    return false;
  SharedFolderRecord* shared = SharedRecordFor(virtual_path);
  if (!shared) return false;
  // Succeeds only with a lasting key, under a shared folder, when the record accepts the existing
  // file. The entry's key is the copy kept by reused_paths_.
  const auto identity = shared->Reusable(virtual_path, options.lasting_key, &expected, FileMode(options));
  if (!identity) return false;
  reused_.emplace(reused_paths_.Keep(virtual_path), ReusedFile{*identity, shared});
  return true;
}

void DiskVirtualEnvironment::RemoveOtherPackagesFiles() {
  std::lock_guard lock(mutex_);
  if (!ready_) return;
  for (const auto& record : shared_) record->RemoveOtherPackages();
}

void DiskVirtualEnvironment::TakeReused(const fs::path& normalized) {
  const auto it = reused_.find(normalized.native());
  if (it == reused_.end()) return;
  // Tracked as not in the area, with its virtual path as its real path and with its shared record,
  // so it is never journaled.
  files_[normalized.native()] = {normalized, it->second.identity, false, it->second.shared};
  reused_.erase(it);
}

std::unique_ptr<VirtualFileWriter> DiskVirtualEnvironment::CreateInSharedFolder(SharedFolderRecord& shared,
                                                                                os::UniqueFd folder_fd,
                                                                                const std::string& name,
                                                                                const fs::path& path,
                                                                                const VirtualFileOptions& options) {
  const mode_t mode = FileMode(options);
  FileIdentity created;
  // The file's folder as it was opened beneath the shared folder: what is written, renamed or
  // removed later is looked for in it, whatever was put in place of its path meanwhile.
  const auto folder = std::make_shared<const os::UniqueFd>(std::move(folder_fd));
  try {
    struct stat info;
    if (fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      auto writer = OpenWriterAt(folder->get(), name.c_str(), path, O_CREAT | O_EXCL, mode, &created);
      if (!writer) return nullptr;
      // Listed before its bytes are written: a crash meanwhile still leaves it to be cleared.
      try {
        // If recording fails, the writer is closed and the new empty file removed, so the folder
        // keeps nothing unlisted.
        shared.RecordWritten(path, created);
      } catch (const Error&) {
        writer.reset();
        unlinkat(folder->get(), name.c_str(), 0);
        return nullptr;
      }
      SharedFolderRecord* record = &shared;
      writer->SetFinish(
          [record, path, created, key = options.lasting_key] { record->RecordFinished(path, created, key); }, nullptr);
      files_[path.native()] = {path, created, false, &shared};
      return writer;
    }
    // A link is noted and then refused by the checks below, since it is not a regular file.
    if (S_ISLNK(info.st_mode)) NoteRefused(path, ELOOP);
    // A file a run of the shell wrote (this package's or an older one's) is replaced whole, so a
    // run that still reads it never sees it half written; any other file wins.
    if (options.disposition == Disposition::kCreateNew || !S_ISREG(info.st_mode) || !shared.IsShellFile(path))
      return nullptr;
    // For example, the name a.txt from process 4321 with counter 7 gives
    // .a.txt.kestrune-new-4321-7 in the same folder, so renameat replaces the file in one step.
    const std::string temporary =
        "." + name + ".kestrune-new-" + std::to_string(getpid()) + "-" + std::to_string(++next_area_id_);
    auto writer = OpenWriterAt(folder->get(), temporary.c_str(), path.parent_path() / temporary, O_CREAT | O_EXCL, mode,
                               &created);
    if (!writer) return nullptr;
    SharedFolderRecord* record = &shared;
    writer->SetFinish(
        [record, folder, temporary, name, path, created, key = options.lasting_key] {
          // The temporary is removed when the rename fails, and the error reaches the writer's
          // Close.
          if (renameat(folder->get(), temporary.c_str(), folder->get(), name.c_str()) != 0) {
            const int saved = errno;
            unlinkat(folder->get(), temporary.c_str(), 0);
            throw Error("Cannot put the virtual file " + path.string() + " in place: " + std::strerror(saved));
          }
          record->RecordFinished(path, created, key);
        },
        [folder, temporary] { unlinkat(folder->get(), temporary.c_str(), 0); });
    // The tracked real path is the final name, not the temporary.
    files_[path.native()] = {path, created, false, &shared};
    return writer;
  } catch (const Error&) {
    return nullptr;
  }
}

std::unique_ptr<VirtualFileWriter> DiskVirtualEnvironment::ReopenSharedFile(const TrackedFile& file,
                                                                            const VirtualFileOptions& options) {
  std::string name;
  const os::UniqueFd folder = file.shared->OpenParent(file.real, &name);
  if (!folder.valid()) {
    NoteRefused(file.real, errno);
    return nullptr;
  }
  // Changed only once it proves to be the file this run wrote.
  const int fd = openat(folder.get(), name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    NoteRefused(file.real, errno);
    return nullptr;
  }
  // Made before the checks, so every early return closes the descriptor.
  auto writer = std::make_unique<DiskFileWriter>(fd, file.real);
  const auto identity = RegularFileIdentity(fd);
  if (!identity || *identity != file.identity) {
    errno = EEXIST;
    return nullptr;
  }
  // Truncated only after the identity matches.
  if (fchmod(fd, FileMode(options)) != 0 || ftruncate(fd, 0) != 0) return nullptr;
  SharedFolderRecord* record = file.shared;
  writer->SetFinish([record, real = file.real, created = *identity,
                     key = options.lasting_key] { record->RecordFinished(real, created, key); },
                    nullptr);
  return writer;
}

bool DiskVirtualEnvironment::RemoveSharedFile(const TrackedFile& file) {
  std::string name;
  const os::UniqueFd folder = file.shared->OpenParent(file.real, &name);
  if (!folder.valid()) return false;
  const auto state = RegularFileStateAt(folder.get(), name.c_str());
  // Unlinks only when the entry still has the identity this run recorded.
  return state && state->identity == file.identity && unlinkat(folder.get(), name.c_str(), 0) == 0;
}

void DiskVirtualEnvironment::NoteRefused(const fs::path& path, int error) {
  if (error == ELOOP)
    Note("Left alone, as a link stands where a folder or file of the shell belongs: " + path.string());
  // Leaves errno as error after Note, for the caller to read.
  errno = error;
}

// The caller holds mutex_. Past 100 kept lines, only the count grows.
void DiskVirtualEnvironment::Note(std::string line) {
  if (notices_.size() < kMaxNotices) {
    notices_.push_back(std::move(line));
  } else {
    ++notices_dropped_;
  }
}

std::vector<std::string> DiskVirtualEnvironment::TakeNotices() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> notices = std::move(notices_);
  notices_.clear();
  // For example, 130 notes give 100 lines and then "30 more like these". The counter resets to 0.
  if (notices_dropped_ > 0) notices.push_back(std::to_string(std::exchange(notices_dropped_, 0)) + " more like these");
  return notices;
}

bool DiskVirtualEnvironment::DeleteVirtualFile(const fs::path& path) {
  fs::path virtual_path = NormalizeVirtualPath(path);
  std::lock_guard lock(mutex_);
  if (!ready_ || virtual_path.empty()) return false;
  TakeReused(virtual_path);
  if (auto it = files_.find(virtual_path.native()); it != files_.end()) {
    const TrackedFile& file = it->second;
    bool others = false;
    if (file.shared) {
      try {
        // If the record cannot tell, another run is assumed, so nothing is removed.
        others = file.shared->OthersRunning();
      } catch (const Error&) {
        others = true;
      }
    }
    // The file stays on disk, but this run still forgets it and reports success.
    if (others) {
      // Another run still uses it.
    } else if (file.shared) {
      RemoveSharedFile(file);
    } else if (StillOurs(file)) {
      unlink(file.real.c_str());
    }
    if (!file.in_area && !file.shared) journal_.RecordRemoved(virtual_path);
    files_.erase(it);
    hidden_.erase(virtual_path.native());
    return true;
  }
  // A file that a child wrote into a virtual folder is virtual too.
  if (fs::path mapped = FolderMapping(virtual_path); !mapped.empty()) {
    struct stat info;
    // A real file made by a child inside a mapped folder is removed; folders are left.
    return lstat(mapped.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && unlink(mapped.c_str()) == 0;
  }
  return false;
}

// Unlike most calls, this does not check ready_.
bool DiskVirtualEnvironment::IsVirtual(const fs::path& path) const {
  fs::path virtual_path = NormalizeVirtualPath(path);
  std::lock_guard lock(mutex_);
  if (virtual_path.empty()) return false;
  return files_.contains(virtual_path.native()) || reused_.contains(virtual_path.native()) ||
         !FolderMapping(virtual_path).empty();
}

fs::path DiskVirtualEnvironment::MapPath(const fs::path& path) const {
  fs::path virtual_path = NormalizeVirtualPath(path);
  // A path that does not normalize is returned unchanged. An untracked path comes back normalized,
  // and a reused file maps to its own path.
  if (virtual_path.empty()) return path;
  std::lock_guard lock(mutex_);
  if (auto it = files_.find(virtual_path.native()); it != files_.end()) return it->second.real;
  if (fs::path mapped = FolderMapping(virtual_path); !mapped.empty()) return mapped;
  return virtual_path;
}

// Works on the normalized path, whether or not it is tracked or the environment is ready.
void DiskVirtualEnvironment::SetHidden(const fs::path& path, bool hidden) {
  fs::path virtual_path = NormalizeVirtualPath(path);
  std::lock_guard lock(mutex_);
  if (hidden) {
    hidden_.insert(virtual_path.native());
  } else {
    hidden_.erase(virtual_path.native());
  }
}

bool DiskVirtualEnvironment::IsHidden(const fs::path& path) const {
  fs::path virtual_path = NormalizeVirtualPath(path);
  std::lock_guard lock(mutex_);
  return hidden_.contains(virtual_path.native());
}

// The key lives only in the in-memory tree, which Close clears. A path that does not normalize
// gives null.
std::unique_ptr<os::RegistryKey> DiskVirtualEnvironment::CreateVirtualRegistryKey(os::RegistryRoot root,
                                                                                  std::string_view path) {
  auto normalized = os::NormalizeKeyPath(path);
  std::lock_guard lock(mutex_);
  if (!ready_ || !normalized) return nullptr;
  registry_.CreateKey(root, *normalized);
  return std::make_unique<VirtualRegistryKey>(*this, root, *normalized);
}

std::optional<os::RegistryValue> DiskVirtualEnvironment::ReadRegistryValue(os::RegistryRoot root,
                                                                           const std::string& path,
                                                                           std::string_view name) const {
  std::lock_guard lock(mutex_);
  return registry_.ReadValue(root, path, name);
}

bool DiskVirtualEnvironment::WriteRegistryValue(os::RegistryRoot root, const std::string& path, std::string_view name,
                                                const os::RegistryValue& value) {
  std::lock_guard lock(mutex_);
  registry_.WriteValue(root, path, name, value);
  // Always reports success.
  return true;
}

// Records the library and answers 0.
int32_t DiskVirtualEnvironment::RegisterComLibrary(const fs::path& library) {
  std::lock_guard lock(mutex_);
  com_libraries_.push_back(library);
  return 0;
}

bool DiskVirtualEnvironment::IsAttachedProcess(pid_t pid) const {
  std::lock_guard lock(mutex_);
  return attached_.contains(pid);
}

// Records the pid only; pids of zero or below are refused.
bool DiskVirtualEnvironment::AttachToProcess(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (!ready_ || pid <= 0) return false;
  attached_.insert(pid);
  return true;
}

bool DiskVirtualEnvironment::DetachFromProcess(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (!ready_ || pid <= 0) return false;
  attached_.erase(pid);
  return true;
}

// Records the pair only; nothing is loaded here.
bool DiskVirtualEnvironment::LoadLibraryIntoProcess(pid_t pid, const fs::path& library) {
  std::lock_guard lock(mutex_);
  if (!ready_ || pid <= 0) return false;
  loaded_libraries_.emplace_back(pid, library);
  return true;
}

}  // namespace kestrune::virt
