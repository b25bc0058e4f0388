// Taking charge of a child process known only by its process id (a list of ids kept by other
// code), so that it can be ended and reaped safely.
#pragma once

#include <sys/types.h>

#include <memory>

#include "platform/os/system/process_spawner.h"

namespace kestrune::os {

// A ChildProcess for `pid` when it is a child of this process that has not been reaped yet: its
// id cannot have been given to another process then, so signals reach the right one. nullptr
// for any other id (another program's process, or a child already reaped), which is left alone.
std::unique_ptr<ChildProcess> AdoptChildProcess(pid_t pid);

}  // namespace kestrune::os
