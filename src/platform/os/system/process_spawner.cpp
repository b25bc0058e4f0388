// Child processes over fork and exec. Everything the child needs is prepared before the fork so
// that the child runs only async-signal-safe calls until it execs.
#include "platform/os/system/process_spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "base/error.h"

namespace kestrune::os {

std::string ExitStatus::Describe() const {
  return exited ? "exit code " + std::to_string(code) : "signal " + std::to_string(code);
}

bool IsX86_64ElfExecutable(std::string_view bytes) {
  if (bytes.size() < 64) return false;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (byte(0) != 0x7F || byte(1) != 'E' || byte(2) != 'L' || byte(3) != 'F') return false;
  if (byte(4) != 2 || byte(5) != 1) return false;  // ELFCLASS64, little-endian
  const unsigned type = byte(16) | (byte(17) << 8);
  const unsigned machine = byte(18) | (byte(19) << 8);
  return (type == 2 || type == 3) && machine == 62;  // ET_EXEC/ET_DYN, EM_X86_64
}

namespace {

ExitStatus FromWaitStatus(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.code = WTERMSIG(status);
  }
  return result;
}

// The argument and environment arrays as exec wants them, built before the fork.
struct ExecArrays {
  std::vector<std::string> storage_args;
  std::vector<std::string> storage_env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  explicit ExecArrays(const SpawnRequest& request) : storage_args(request.arguments), storage_env(request.environment) {
    if (storage_args.empty()) storage_args.push_back(request.program);
    for (auto& a : storage_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : storage_env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

void MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ThrowSystemError("pipe", errno);
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
}

// Reports errno to the parent through the status pipe and ends the child.
[[noreturn]] void ChildFail(int status_fd, int stage) {
  int report[2] = {stage, errno};
  ssize_t ignored = ::write(status_fd, report, sizeof report);
  (void)ignored;
  _exit(127);
}

constexpr int kStageDeathSignal = 1, kStageStdio = 2, kStageFolder = 3, kStageExec = 4, kStageGroup = 5;

const char* StageText(int stage) {
  switch (stage) {
    case kStageDeathSignal:
      return "set the parent-death signal";
    case kStageStdio:
      return "set up standard input and output";
    case kStageFolder:
      return "enter the working folder";
    case kStageGroup:
      return "make the process group for";
    default:
      return "execute";
  }
}

std::unique_ptr<ChildProcess> SpawnOnThisThread(const SpawnRequest& request) {
  ExecArrays arrays(request);
  UniqueFd image_fd;
  if (request.image) {
    if (!IsX86_64ElfExecutable(*request.image)) throw Error("not an x86-64 executable: " + request.program);
    image_fd.Reset(::memfd_create("php-cgi", MFD_CLOEXEC));
    if (!image_fd.valid()) ThrowSystemError("memfd_create", errno);
    std::string_view rest = *request.image;
    while (!rest.empty()) {
      ssize_t written = ::write(image_fd.get(), rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) ThrowSystemError("writing the program image", errno);
      rest.remove_prefix(static_cast<size_t>(written));
    }
  }
  UniqueFd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!dev_null.valid()) ThrowSystemError("/dev/null", errno);
  UniqueFd stdout_read, stdout_write, stderr_read, stderr_write, status_read, status_write;
  if (request.stdout_mode == ChildOutput::kPipe) MakePipe(stdout_read, stdout_write);
  if (request.stderr_mode == ChildOutput::kPipe) MakePipe(stderr_read, stderr_write);
  MakePipe(status_read, status_write);

  const int in_fd = request.stdin_fd >= 0 ? request.stdin_fd : dev_null.get();
  const int out_fd = stdout_write.valid() ? stdout_write.get() : dev_null.get();
  const int err_fd = stderr_write.valid() ? stderr_write.get() : dev_null.get();
  const char* folder = request.working_folder.empty() ? nullptr : request.working_folder.c_str();
  const char* path = request.program.c_str();
  const pid_t parent = ::getpid();
  const int status_fd = status_write.get();
  const int death_signal = request.death_signal;
  const bool own_group = request.own_process_group;

  const pid_t pid = ::fork();
  if (pid < 0) ThrowSystemError("fork", errno);
  if (pid == 0) {
    if (request.die_with_shell) {
      if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) ChildFail(status_fd, kStageDeathSignal);
      if (::getppid() != parent) _exit(127);  // the shell is already gone
    }
    // Before exec, so the group exists from the program's first instruction: a signal to it
    // can never miss a process forked early.
    if (own_group && ::setpgid(0, 0) != 0) ChildFail(status_fd, kStageGroup);
    // Ignored signals survive exec: give the program the default of every one.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    // Sources are first moved above 2, so that filling 0 to 2 never overwrites one still needed
    // (a shell started with closed standard descriptors may hold them at 0 to 2).
    int sources[3] = {in_fd, out_fd, err_fd};
    for (int& source : sources) {
      if (source < 3) source = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
      if (source < 0) ChildFail(status_fd, kStageStdio);
    }
    for (int target = 0; target < 3; ++target)
      if (::dup2(sources[target], target) < 0) ChildFail(status_fd, kStageStdio);
    if (folder && ::chdir(folder) != 0) ChildFail(status_fd, kStageFolder);
    // Nothing but 0 to 2 reaches the program; the status pipe closes itself at exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (image_fd.valid())
      ::fexecve(image_fd.get(), arrays.argv.data(), arrays.envp.data());
    else
      ::execve(path, arrays.argv.data(), arrays.envp.data());
    ChildFail(status_fd, kStageExec);
  }

  status_write.Reset();
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ThrowSystemError("pidfd_open", error);
  }
  auto child =
      std::make_unique<ChildProcess>(pid, UniqueFd(pidfd), std::move(stdout_read), std::move(stderr_read), own_group);
  int report[2];
  ssize_t got;
  do {
    got = ::read(status_read.get(), report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof report)) {
    child->Kill();
    ThrowSystemError("cannot " + std::string(StageText(report[0])) + " " + request.program, report[1]);
  }
  return child;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd stdout_read, UniqueFd stderr_read, bool leads_group)
    : pid_(pid),
      leads_group_(leads_group),
      pidfd_(std::move(pidfd)),
      stdout_read_(std::move(stdout_read)),
      stderr_read_(std::move(stderr_read)) {}

ChildProcess::~ChildProcess() {
  if (!reaped()) Kill();
}

bool ChildProcess::reaped() const {
  std::lock_guard lock(mutex_);
  return status_.has_value();
}

bool ChildProcess::Signal(int signal_number) {
  std::lock_guard lock(mutex_);
  if (status_) return false;
  // Through the pidfd: the number cannot have been reused while the child is unreaped. Nor can
  // the group's, which the unreaped leader keeps.
  const bool sent = ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal_number, nullptr, 0) == 0;
  if (leads_group_) ::kill(-pid_, signal_number);
  return sent;
}

std::optional<ExitStatus> ChildProcess::ReapIfEnded(bool block) {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  int status = 0;
  pid_t done;
  if (leads_group_) {
    // The ended leader still holds the group's number: what it left running goes before the reap.
    siginfo_t info{};
    int waited;
    do {
      waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (waited < 0 && errno == EINTR);
    if (waited == 0 && info.si_pid == pid_) ::kill(-pid_, SIGKILL);
    if (waited == 0 && info.si_pid != pid_) return std::nullopt;
  }
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) {
    status_ = FromWaitStatus(status);
    pidfd_.Reset();
  } else if (done < 0) {
    // Someone else reaped it (ECHILD): it is gone all the same.
    status_ = ExitStatus{false, 0};
    pidfd_.Reset();
  }
  return status_;
}

std::optional<ExitStatus> ChildProcess::WaitUntil(Deadline deadline) {
  for (;;) {
    if (auto status = ReapIfEnded(false)) return status;
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = pidfd_.get();
    }
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, MillisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) ThrowSystemError("poll", errno);
    if (ready == 0 && Clock::now() >= deadline) return ReapIfEnded(false);
  }
}

ExitStatus ChildProcess::Terminate(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (auto status = WaitUntil(Clock::now() + grace)) return *status;
  return Kill();
}

ExitStatus ChildProcess::Kill() {
  Signal(SIGKILL);
  return *ReapIfEnded(true);
}

struct ProcessSpawner::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;

  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

ProcessSpawner::ProcessSpawner() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

ProcessSpawner::~ProcessSpawner() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

ProcessSpawner& ProcessSpawner::Instance() {
  static ProcessSpawner spawner;
  return spawner;
}

std::unique_ptr<ChildProcess> ProcessSpawner::Spawn(const SpawnRequest& request) {
  if (!request.die_with_shell) return SpawnOnThisThread(request);
  std::packaged_task<std::unique_ptr<ChildProcess>()> task([&request] { return SpawnOnThisThread(request); });
  auto result = task.get_future();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->jobs.emplace_back([&task] { task(); });
  }
  impl_->wake.notify_one();
  return result.get();
}

}  // namespace kestrune::os
