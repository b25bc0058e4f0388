// flock on a lock file; the descriptor is close-on-exec so children never inherit the lock.
#include "platform/os/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/error.h"

namespace kestrune::os {

std::optional<InstanceLock> InstanceLock::TryAcquire(const std::filesystem::path& lock_file) {
  // O_CREAT makes the lock file on the first run; O_NOFOLLOW refuses a symbolic link placed at
  // that path.
  int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw Error("cannot open the instance lock " + lock_file.string() + ": " + std::strerror(errno));
  }
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting; an
  // interrupted call is retried.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EINTR) continue;
    close(fd);
    // A lock held by another process is the expected "already running" answer, not an error; the
    // descriptor is closed before either return.
    if (error == EWOULDBLOCK) return std::nullopt;
    throw Error("cannot lock " + lock_file.string() + ": " + std::strerror(error));
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Closing the held descriptor gives up this object's lock before it takes over the other's.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace kestrune::os
