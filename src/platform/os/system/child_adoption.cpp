#include "platform/os/system/child_adoption.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::os {

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

std::unique_ptr<ChildProcess> AdoptChildProcess(pid_t pid) {
  if (pid <= 0) return nullptr;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return nullptr;
  // Only a child of ours answers waitid; WNOWAIT leaves an ended child for ChildProcess to reap.
  siginfo_t info{};
  int result;
  do {
    result =
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result != 0) return nullptr;
  return std::make_unique<ChildProcess>(pid, std::move(pidfd), UniqueFd(), UniqueFd());
}

}  // namespace kestrune::os
