/*
 * Reads facts about processes from /proc: paths, arguments, parents, children, descriptors and
 * stat fields. A ProcessIdentity pairs a pid with the start time from field 22 of
 * /proc/<pid>/stat, and IsRunning, SignalProcess and HasEnded compare a fresh reading with a
 * stored one, so a pid that was reused is not mistaken for the recorded process. ReadWholeFile and
 * StatField serve every function that reads stat. ProcessHandle holds a pidfd, so its signal
 * reaches that process or none.
 */
#include "platform/os/system/process_info.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>

#include "base/error.h"

namespace kestrune::os {
namespace {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads to the end of the stream instead of trusting a file size, which /proc files do not
  // report; nullopt only when the file cannot be opened.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A numeric field of /proc/<pid>/stat (4 the parent, 22 the start time). The command name in
// field 2 may hold blanks and parentheses, so counting starts after its last ')'.
std::optional<uint64_t> StatField(const std::string& stat, int wanted) {
  // Counting starts after the last ')'. For example, in "123 (a b) S 1 ...", field 3 is "S" and
  // field 4 is "1", which is returned as 1.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t pos = close + 1;
  for (int field = 3; field <= wanted; ++field) {
    while (pos < stat.size() && stat[pos] == ' ') ++pos;
    size_t end = stat.find(' ', pos);
    if (end == std::string::npos) end = stat.size();
    if (field == wanted) {
      std::string value = stat.substr(pos, end - pos);
      // Accepts plain decimal digits only, so a state letter or a sign yields nothing.
      if (value.empty() || value.size() > 20 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      return std::stoull(value);
    }
    pos = end;
  }
  // Reached only when `wanted` is below 3 or the text ends before that field.
  return std::nullopt;
}

}  // namespace

std::filesystem::path ExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw Error("Cannot read the executable's path: " + error.message());
  return path;
}

std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> arguments;
  auto text = ReadWholeFile("/proc/self/cmdline");
  if (!text) return arguments;
  size_t start = 0;
  // Arguments are NUL-terminated, so "ls\0-l\0" gives "ls" and "-l" with no empty entry at the
  // end, while "a\0\0b\0" keeps its empty middle argument.
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    arguments.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string FormatCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line.push_back(' ');
    bool quote = argument.empty();
    for (unsigned char c : argument)
      if (c <= 0x20) quote = true;
    if (quote) {
      line += '"' + argument + '"';
    } else {
      line += argument;
    }
  }
  return line;
}

std::optional<ProcessIdentity> FindProcess(ProcessId pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto start = StatField(*stat, 22);
  if (!start) return std::nullopt;
  return ProcessIdentity{pid, *start};
}

std::optional<ProcessId> ParentProcessOf(ProcessId pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto parent = StatField(*stat, 4);
  // A parent of 0 (a process with no parent visible here) and a value too large for ProcessId give
  // nothing.
  if (!parent || *parent == 0 || *parent > static_cast<uint64_t>(std::numeric_limits<ProcessId>::max()))
    return std::nullopt;
  return static_cast<ProcessId>(*parent);
}

ProcessIdentity CurrentProcessIdentity() {
  auto self = FindProcess(getpid());
  if (!self) throw Error("Cannot read the running process's start time");
  return *self;
}

bool IsRunning(const ProcessIdentity& process) {
  auto found = FindProcess(process.pid);
  // A reused pid has a different start time, so the comparison fails for it.
  return found && *found == process;
}

std::vector<ProcessIdentity> FindProcessesRunning(const std::filesystem::path& executable,
                                                  const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<ProcessIdentity> found;
  std::error_code error;
  const fs::path program = fs::canonical(executable, error);
  if (error) return found;
  const fs::path inside = fs::canonical(folder, error);
  if (error) return found;
  const uid_t user = ::getuid();
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat owner {};
    // Root examines every process; any other user examines only the /proc entries it owns.
    if (::stat(it->path().c_str(), &owner) != 0 || (user != 0 && owner.st_uid != user)) continue;
    std::error_code unreadable;
    const fs::path exe = fs::read_symlink(it->path() / "exe", unreadable);
    if (unreadable || exe != program) continue;
    const fs::path cwd = fs::read_symlink(it->path() / "cwd", unreadable);
    if (unreadable) continue;
    // Compares whole path elements, so the folder /a/b matches the working folders /a/b and /a/b/c
    // but not /a/bc.
    const auto [mismatch, rest] = std::mismatch(inside.begin(), inside.end(), cwd.begin(), cwd.end());
    if (mismatch != inside.end()) continue;
    const auto pid = static_cast<ProcessId>(std::stol(name));
    if (pid == ::getpid()) continue;
    // The stat file is read again here; a process that ended meanwhile is left out.
    if (auto identity = FindProcess(pid)) found.push_back(*identity);
  }
  return found;
}

bool SignalProcess(const ProcessIdentity& process, int signal_number) {
  // The identity is checked first, so a pid that another process took after it was recorded is not
  // signalled.
  if (process.pid <= 0 || !IsRunning(process)) return false;
  return ::kill(process.pid, signal_number) == 0;
}

bool HasEnded(const ProcessIdentity& process) {
  if (!IsRunning(process)) return true;
  // A process that ended stays listed until its parent reaps it; its state is then Z (or X).
  const auto stat = ReadWholeFile("/proc/" + std::to_string(process.pid) + "/stat");
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  // An unreadable or truncated stat counts as ended; the state letter follows ") ", at close + 2.
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::gettid()); }

void KillProcess(ProcessId pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

void KillProcessGroup(ProcessId leader) {
  if (leader > 0) ::kill(-leader, SIGKILL);
}

std::vector<ProcessId> ChildrenOf(ProcessId parent) {
  std::vector<ProcessId> children;
  if (parent <= 0) return children;
  const std::string base = "/proc/" + std::to_string(parent);
  // The children file lists the children of one thread; the main thread's id equals the pid.
  // Entries are separated by blanks, and pos = end + 1 moves past each blank.
  if (auto listed = ReadWholeFile(base + "/task/" + std::to_string(parent) + "/children")) {
    size_t pos = 0;
    while (pos < listed->size()) {
      const size_t end = std::min(listed->find(' ', pos), listed->size());
      const std::string number = listed->substr(pos, end - pos);
      if (!number.empty() && number.size() < 11 && number.find_first_not_of("0123456789") == std::string::npos)
        children.push_back(static_cast<ProcessId>(std::stol(number)));
      pos = end + 1;
    }
    return children;
  }
  // Kernels without the children list: every process's parent.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<ProcessId>(std::stol(name));
    // Reads every numeric /proc entry's parent and compares it with `parent`; an entry that cannot
    // be read gives nothing and is skipped.
    if (ParentProcessOf(pid) == parent) children.push_back(pid);
  }
  return children;
}

bool ProcessHoldsSocket(ProcessId pid, uint64_t socket_inode) {
  if (pid <= 0 || socket_inode == 0) return false;
  const std::string wanted = "socket:[" + std::to_string(socket_inode) + "]";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code link_error;
    // Socket descriptors read as "socket:[inode]"; a link that cannot be read gives an empty path,
    // which never matches, and a folder that cannot be listed yields false.
    if (std::filesystem::read_symlink(entry.path(), link_error).string() == wanted) return true;
  }
  return false;
}

std::optional<ProcessHandle> ProcessHandle::Open(ProcessId pid) {
  if (pid <= 0) return std::nullopt;
  // pidfd_open fails when no process has that pid, and Open then returns nothing.
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return std::nullopt;
  return ProcessHandle(pid, std::move(fd));
}

bool ProcessHandle::Kill() const {
  return fd_.valid() && ::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace kestrune::os
