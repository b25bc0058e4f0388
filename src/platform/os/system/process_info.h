// Facts about the running process and others: the executable's path, the command line, and
// whether a process recorded earlier (pid plus start time) still runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/files/unique_fd.h"
#include "platform/os/system/process_id.h"

namespace kestrune::os {

// The running executable's full path (/proc/self/exe); throws Error when it cannot be read.
std::filesystem::path ExecutablePath();

// The process's arguments as the system passed them (/proc/self/cmdline), program first.
std::vector<std::string> CommandLineArguments();

// The process's environment as it is now, as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// Joins arguments into one command-line text that the shell's tokenizer splits back into the
// same arguments: an argument that is empty or holds a blank or control character is put in
// double quotes. (Double quotes inside an argument cannot be carried: the tokenizer has no escape.)
std::string FormatCommandLine(const std::vector<std::string>& arguments);

// A process as a pid and its start time in clock ticks since boot; the pair stays unique even
// when the system reuses the pid.
struct ProcessIdentity {
  ProcessId pid = 0;
  uint64_t start_time = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

ProcessIdentity CurrentProcessIdentity();
// The identity of a running process, nothing when no process has that pid.
std::optional<ProcessIdentity> FindProcess(ProcessId pid);
bool IsRunning(const ProcessIdentity& process);
// The running processes of this user whose program is `executable` (links resolved on both
// sides) and whose working folder lies inside `folder` (itself included), such as a server a
// program started in its own folder on an earlier run. Processes /proc does not show are left out.
std::vector<ProcessIdentity> FindProcessesRunning(const std::filesystem::path& executable,
                                                  const std::filesystem::path& folder);
// Sends signal_number to the process while it still runs as this identity; false when it is gone
// (or the signal could not be sent).
bool SignalProcess(const ProcessIdentity& process, int signal_number);
// True once the process has ended, also while it waits to be reaped by a parent that is not us.
bool HasEnded(const ProcessIdentity& process);
// The parent of a running process; nothing when it cannot be read (no such process).
std::optional<ProcessId> ParentProcessOf(ProcessId pid);

// The calling thread's number as the system counts it (what other processes see of it).
uint64_t CurrentThreadId();

// Ends the process at once (SIGKILL), without waiting for it; a pid of 0 or less is ignored, so
// that a stale entry can never reach a process group.
void KillProcess(ProcessId pid);
// SIGKILL to every process of the group that `leader` leads (made by SpawnRequest's
// own_process_group); ignored for 0 or less.
void KillProcessGroup(ProcessId leader);

// The processes whose parent is `parent` (its main thread's children, /proc).
std::vector<ProcessId> ChildrenOf(ProcessId parent);
// Whether one of the process's descriptors is the socket with this inode number.
bool ProcessHoldsSocket(ProcessId pid, uint64_t socket_inode);

// A process that is not this one's child, held by a pidfd: a signal through it reaches that
// process or none, never another that took its number later.
class ProcessHandle {
 public:
  // Nothing when no process has that pid.
  static std::optional<ProcessHandle> Open(ProcessId pid);
  ProcessId pid() const { return pid_; }
  // SIGKILL; false when it has ended already.
  bool Kill() const;

 private:
  ProcessHandle(ProcessId pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  ProcessId pid_;
  UniqueFd fd_;
};

}  // namespace kestrune::os
