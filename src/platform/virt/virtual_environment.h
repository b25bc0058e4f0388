// The virtual environment: files and folders that exist for the shell and its child processes
// only for the length of a run. On this platform they are real files and folders that children
// reach at real paths: a virtual file in an existing writable folder is a file there (never in
// place of a real file, which then wins), a virtual folder that does not exist is a folder in the
// run's private area, and MapPath turns any path into the real path a child must be given.
// Everything is removed at Close (but what a shared folder keeps for the package's next run),
// and after a crash by the next run (a journal records what was
// written outside the private area). Engine options, hooks, stub candidates and process
// attachment have no counterpart here: they are recorded and change nothing.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/registry/registry.h"

namespace kestrune::virt {

enum class Disposition {
  kCreateAlways,  // a virtual file already there is emptied
  kCreateNew,     // fails when the file already exists
};

struct VirtualFileOptions {
  // Not explicit: callers write the options as {disposition, executable}.
  VirtualFileOptions(Disposition how = Disposition::kCreateAlways, bool as_executable = false)
      : disposition(how), executable(as_executable) {}
  Disposition disposition;
  bool executable;  // mode 0700 instead of 0600
  // What the file holds for every run of the package (the entry it is written from): in a
  // shared folder such a file outlives the run, for the package's next run to use as it is.
  // Empty for a file of this run only.
  std::string lasting_key;
};

// The bytes a file should hold, asked for with the size of a file already there that might be
// kept; nothing when theirs differs or they cannot be had cheaply.
using ExpectedBytes = std::function<std::optional<std::string>(uint64_t size)>;

// A virtual file being written. Close finishes it (and throws Error when the data did not reach
// the disk); destruction without Close closes quietly.
class VirtualFileWriter {
 public:
  virtual ~VirtualFileWriter() = default;
  virtual void Write(std::span<const uint8_t> bytes) = 0;
  void Write(std::string_view bytes) {
    Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  virtual void Close() = 0;
  // Where the file's bytes are on disk (what MapPath answers for it).
  virtual const std::filesystem::path& real_path() const = 0;
};

class VirtualEnvironment {
 public:
  virtual ~VirtualEnvironment() = default;

  // Starts the environment with the engine image carried in the executable; false when the image
  // is not one (it must begin with "M") or the private area cannot be set up. Nothing below works
  // before a successful Init.
  virtual bool Init(std::span<const uint8_t> engine_image) = 0;
  virtual bool IsReady() const = 0;
  // Removes every virtual file and folder of this run. Nothing happens the second time.
  virtual void Close() = 0;

  // Recorded only.
  virtual void EnableOption(uint32_t option, bool enable) = 0;
  virtual bool IsOptionEnabled(uint32_t option) const = 0;
  virtual void AddStubCandidate(const std::filesystem::path& program) = 0;
  // Records a replacement of a system entry point and returns its handle (0 when not ready);
  // HasOriginalFunction answers whether the handle is one of them.
  virtual uint32_t HookFunction(std::string_view module, std::string_view function, bool enable) = 0;
  virtual bool HasOriginalFunction(uint32_t hook) const = 0;

  // Folders and files. Paths are absolute Linux paths; "." and ".." parts are resolved by name.
  // A folder that exists already (real or virtual) counts as created.
  virtual bool CreateVirtualDirectory(const std::filesystem::path& path) = 0;
  // nullptr when the file cannot be made: not ready, the path is relative, its folder does not
  // exist (really or virtually), a real file is already there, or create-new meets a virtual file.
  virtual std::unique_ptr<VirtualFileWriter> CreateVirtualFile(const std::filesystem::path& path,
                                                               const VirtualFileOptions& options = {}) = 0;
  // Marks a real folder that other runs may use at the same time (a publication's data folder):
  // virtual files made in it or below it are listed in a record beside them, stay while another
  // run still uses the folder, replace files an earlier run of the shell left there, and are
  // removed by the next run after a crash. False when the folder cannot be shared (not real,
  // not writable, no record): files there then stay this run's own, as everywhere else.
  // package tells this run's package from others (its identity); files written there under a
  // lasting key stay for the next run of the same package, and a run of another package
  // removes them. Without it nothing outlives the runs.
  virtual bool ShareFolder(const std::filesystem::path& folder, const std::string& package) {
    (void)folder;
    (void)package;
    return false;
  }
  bool ShareFolder(const std::filesystem::path& folder) { return ShareFolder(folder, {}); }
  // Takes as this run's the file at path that a run of the same package wrote in a shared
  // folder under options.lasting_key, when nobody has replaced or written to it since: true,
  // and the file needs no writing. False otherwise (nothing changes). With expected, a file
  // that a run of another package wrote there under a key is taken as well, when nobody has
  // written to it since and its bytes and mode are those this run would write: it is this
  // package's from then on.
  // The path is taken as text: a large site's start asks for thousands, and the parts of a
  // path object cost an allocation each.
  virtual bool ReuseVirtualFile(const std::string& path, const VirtualFileOptions& options,
                                const ExpectedBytes& expected) {
    (void)path;
    (void)options;
    (void)expected;
    return false;
  }
  bool ReuseVirtualFile(const std::filesystem::path& path, const VirtualFileOptions& options,
                        const ExpectedBytes& expected) {
    return ReuseVirtualFile(path.native(), options, expected);
  }
  bool ReuseVirtualFile(const std::filesystem::path& path, const VirtualFileOptions& options) {
    return ReuseVirtualFile(path.native(), options, {});
  }
  // Once the run has written its files into shared folders: removes there what runs of other
  // packages wrote that this run neither took nor replaced (unless another run still uses the
  // folder, or someone wrote to the file since), so that none of an older package's files
  // remains in the way of the new one's.
  virtual void RemoveOtherPackagesFiles() {}
  // Lines for the debug log about what the environment met in shared folders since the last
  // call, oldest first: a record it could not read and rebuilds, a link where a folder or file
  // of the shell belongs, which it left alone.
  virtual std::vector<std::string> TakeNotices() { return {}; }
  // Removes a virtual file (never a real one); false when path was no virtual file.
  virtual bool DeleteVirtualFile(const std::filesystem::path& path) = 0;
  // True for a virtual file, a virtual folder, and anything below a virtual folder.
  virtual bool IsVirtual(const std::filesystem::path& path) const = 0;
  // The real path that holds path's contents: itself for real files and folders.
  virtual std::filesystem::path MapPath(const std::filesystem::path& path) const = 0;

  // The hidden attribute has no meaning here; it is kept so that callers can ask for it.
  virtual void SetHidden(const std::filesystem::path& path, bool hidden) = 0;
  virtual bool IsHidden(const std::filesystem::path& path) const = 0;

  // Registry keys that live only as long as the run, held in memory; nullptr when not ready.
  virtual std::unique_ptr<os::RegistryKey> CreateVirtualRegistryKey(os::RegistryRoot root, std::string_view path) = 0;
  // There are no component libraries to register: recorded, result 0 (success).
  virtual int32_t RegisterComLibrary(const std::filesystem::path& library) = 0;

  // Children see the virtual files at their mapped paths whether attached or not; these record.
  virtual bool IsAttachedProcess(pid_t pid) const = 0;
  virtual bool AttachToProcess(pid_t pid) = 0;
  virtual bool DetachFromProcess(pid_t pid) = 0;
  virtual bool LoadLibraryIntoProcess(pid_t pid, const std::filesystem::path& library) = 0;
};

// Writes bytes (or a whole stream, from its current position) as a virtual file; false when the
// file could not be created. Write errors throw Error.
bool WriteVirtualFile(VirtualEnvironment& environment, const std::filesystem::path& path,
                      std::span<const uint8_t> bytes, const VirtualFileOptions& options = {});
bool WriteVirtualFile(VirtualEnvironment& environment, const std::filesystem::path& path, std::istream& source,
                      const VirtualFileOptions& options = {});

// The environment's own form of a path: absolute, "." and ".." resolved, no trailing separator.
// Empty for a relative path.
std::filesystem::path NormalizeVirtualPath(const std::filesystem::path& path);
// Whether a path's text is in that form already (a large site's start asks for thousands, nearly
// all of them normal, and a copy of a path costs an allocation for each of its parts).
bool IsNormalVirtualPath(const std::string& text);

}  // namespace kestrune::virt
