// The system's number for a process, named here so that code above the os layer needs no
// system header to hold one.
#pragma once

#include <sys/types.h>

namespace kestrune::os {

using ProcessId = pid_t;

}  // namespace kestrune::os
