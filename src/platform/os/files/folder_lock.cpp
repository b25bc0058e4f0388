/*
 * Takes a blocking exclusive flock on the folder's own descriptor, retrying when a signal
 * interrupts the wait; the destructor's close releases it.
 */
#include "platform/os/files/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace kestrune::os {

FolderLock::FolderLock(const std::filesystem::path& folder)
    : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) throw Error("Cannot open " + folder.string() + ": " + std::strerror(errno));
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved because close may change errno.
    const int saved = errno;
    close(fd_);
    throw Error("Cannot lock " + folder.string() + ": " + std::strerror(saved));
  }
}

FolderLock::~FolderLock() { close(fd_); }

}  // namespace kestrune::os
