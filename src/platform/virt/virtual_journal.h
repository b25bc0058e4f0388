// The journal of virtual files written outside the run's private area. Each file is recorded
// before it is created and again, with its device and inode, once it exists, so that a later run
// can remove what a crashed one left without ever touching a file that someone else put there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kestrune::virt {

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
  void RecordCreated(const std::filesystem::path& path, dev_t device, ino_t inode);
  void RecordRemoved(const std::filesystem::path& path);

  // Removes the files that the journal's run created and did not remove: those whose device and
  // inode still match, and those only announced that are still empty files of this user.
  // A damaged tail (a record cut short by the crash) is ignored. Returns how many were removed;
  // throws Error when the journal exists but cannot be read.
  static size_t Replay(const std::filesystem::path& file);

 private:
  void Append(char kind, const std::filesystem::path& path, dev_t device, ino_t inode);
  int fd_ = -1;
};

}  // namespace kestrune::virt
