// flock on a lock file; the descriptor is close-on-exec so children never inherit the lock.
#include "platform/os/files/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"

namespace kestrune::os {

std::optional<InstanceLock> InstanceLock::TryAcquire(const std::filesystem::path& lock_file) {
  UniqueFd fd(open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    throw Error("cannot open the instance lock " + lock_file.string() + ": " + std::strerror(errno));
  }
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return std::nullopt;
    throw Error("cannot lock " + lock_file.string() + ": " + std::strerror(error));
  }
  return InstanceLock(std::move(fd));
}

}  // namespace kestrune::os
