// Which system call a thread of this process is blocked in, as the kernel shows it: lets a test
// act once another thread waits where the test means it to (in a read, in a retry's pause)
// instead of sleeping and hoping it got there.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace kestrune::testing {

// The number (SYS_...) of the system call the thread is blocked in; -1 while it runs or once it
// has gone.
inline long BlockedSystemCall(pid_t thread_id) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread_id) + "/syscall");
  long number = -1;
  if (!(file >> number)) return -1;  // "running"
  return number;
}

// Whether the thread is blocked on a condition variable or a lock, waiting for another thread.
inline bool WaitsForAnotherThread(pid_t thread_id) { return BlockedSystemCall(thread_id) == SYS_futex; }

}  // namespace kestrune::testing
