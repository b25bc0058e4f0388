// An exclusive advisory lock on a folder, for the processes that read and replace a file in it
// one after the other (a file replaced by rename cannot carry the lock itself).
#pragma once

#include <filesystem>

namespace kestrune::os {

class FolderLock {
 public:
  // Waits for the lock; throws Error when the folder cannot be opened or locked.
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();  // releases the lock
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kestrune::os
