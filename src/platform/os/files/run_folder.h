// The per-run folder: one private folder (mode 0700, owned by the user) per running publication
// below the user's runtime folder. It holds the sockets, the virtual environment's files and
// whatever secret a child must read. It is removed at close; folders left by runs whose process
// is gone are removed when the next run creates its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrune::os {

// The longest runtime folder path whose runs can hold their sockets: a socket path has at most
// 107 bytes, and the longest socket name a run makes is the IPC server's,
// "/kestrune-run-<16 hex>/KVRShared<GUID>" (76 bytes) below the runtime folder; every other
// socket of a run is named shorter (kMaxRunSocketName).
inline constexpr size_t kMaxRunSocketName = 45;
// 107 bytes, less "/kestrune-run-<16 hex>" and "/" before the socket's name: 31.
inline constexpr size_t kMaxRuntimeFolderPath = 107 - 30 - 1 - kMaxRunSocketName;

// The user's runtime folder: $XDG_RUNTIME_DIR when it is set, passes CheckPrivateFolder and is
// short enough for the run's sockets, otherwise "kestrune-<uid>" below $TMPDIR (or /tmp when
// that path would be too long), created mode 0700 when missing; when that name is taken by a
// folder that is not private to the user, "kestrune-<uid>-1", "-2" and so on. Throws Error when
// no private folder can be had.
std::filesystem::path UserRuntimeFolder();

// Throws Error unless path is a folder itself (not a symbolic link), owned by the current
// user, with no permission bits for group or others.
void CheckPrivateFolder(const std::filesystem::path& path);

// Removes a file or a folder tree without following symbolic links; false when something could
// not be removed. A missing path counts as removed.
bool RemoveTree(const std::filesystem::path& path);

// Called for each folder of a dead run before it is removed (the virtual environment clears
// what that run left outside it). When it throws, the folder is kept for a later start.
using StaleRunHandler = std::function<void(const std::filesystem::path& stale_run_folder)>;

class RunFolder {
 public:
  static constexpr const char* kPrefix = "kestrune-run-";

  // Removes the folders of dead runs below runtime_folder, then creates this run's folder
  // and records the owning process in it. Throws Error when the folder cannot be made private.
  static RunFolder Create(const std::filesystem::path& runtime_folder, const StaleRunHandler& on_stale = nullptr);

  RunFolder(RunFolder&& other) noexcept;
  RunFolder& operator=(RunFolder&& other) noexcept;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder();

  const std::filesystem::path& path() const { return path_; }
  // Checks again that the folder is still private; throws Error otherwise.
  void Check() const;
  // Removes the folder and everything in it; nothing happens the second time, nor in a
  // process forked from the one that made it.
  void Remove();

  // What went wrong while clearing dead runs' folders (for the debug log); those folders stay.
  const std::vector<std::string>& stale_run_problems() const { return stale_run_problems_; }

  // The name of the file in a run folder that records its owner ("<pid> <start time>").
  static constexpr const char* kOwnerFileName = "owner";

 private:
  explicit RunFolder(std::filesystem::path path);

  std::filesystem::path path_;
  pid_t owner_pid_ = 0;
  std::vector<std::string> stale_run_problems_;
};

}  // namespace kestrune::os
