// The journal of virtual files written outside the run's private area. Each file is recorded
// before it is created and again, with its identity, once it exists, so that a later run
// can remove what a crashed one left without ever touching a file that someone else put there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::virt {

// What tells a file apart from one made later at the same path: device and inode, which the
// system reuses at once, and the birth time where the file system keeps one.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t birth_seconds = 0;
  uint32_t birth_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file (not following a symbolic link), nothing for anything else.
std::optional<FileIdentity> RegularFileIdentity(const std::filesystem::path& path);
std::optional<FileIdentity> RegularFileIdentity(int fd);

// What tells a file's content apart from the same file rewritten in place (which keeps its
// identity): its size and the times, in nanoseconds, of its last write and last change.
// Taken once the writer is done, it still matches only while nobody wrote to the file since.
struct FileContentStamp {
  uint64_t size = 0;
  int64_t modified_seconds = 0;
  uint32_t modified_nanoseconds = 0;
  int64_t changed_seconds = 0;
  uint32_t changed_nanoseconds = 0;
  bool operator==(const FileContentStamp&) const = default;
};

struct RegularFileState {
  FileIdentity identity;
  FileContentStamp content;
};

// The identity and content stamp of a regular file (not following a symbolic link).
std::optional<RegularFileState> RegularFileStateOf(const char* path);
// The same for the part name of the folder open at folder_fd (without name: the file fd is).
std::optional<RegularFileState> RegularFileStateAt(int folder_fd, const char* name = "");
inline std::optional<RegularFileState> RegularFileStateOf(const std::filesystem::path& path) {
  return RegularFileStateOf(path.c_str());
}

class VirtualJournal {
 public:
  VirtualJournal() = default;
  // Opens the journal for appending, creating it mode 0600; throws Error on failure.
  explicit VirtualJournal(const std::filesystem::path& file);
  VirtualJournal(VirtualJournal&& other) noexcept;
  VirtualJournal& operator=(VirtualJournal&& other) noexcept;
  ~VirtualJournal();

  bool is_open() const { return fd_ >= 0; }
  void RecordIntent(const std::filesystem::path& path);
  void RecordCreated(const std::filesystem::path& path, const FileIdentity& identity);
  void RecordRemoved(const std::filesystem::path& path);

  // Removes the files that the journal's run created and did not remove: those whose identity still
  // matches, and those only announced that are still empty files of this user.
  // A damaged tail (a record cut short by the crash) is ignored. Returns how many were removed;
  // throws Error when the journal exists but cannot be read.
  static size_t Replay(const std::filesystem::path& file);

 private:
  void Append(char kind, const std::filesystem::path& path, const FileIdentity& identity);
  int fd_ = -1;
};

}  // namespace kestrune::virt
