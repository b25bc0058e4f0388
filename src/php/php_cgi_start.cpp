// Starting one php-cgi on connections only the shell made, handing them out, ending it.
#include "php/php_cgi_start.h"

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "base/error.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "php/fastcgi_record.h"
#include "php/php_messages.h"
#include "platform/os/files/run_folder.h"
#include "platform/os/socket/unix_listener_queue.h"
#include "platform/os/system/random.h"

namespace kestrune {
namespace {

// 32 hex digits of a new GUID.
std::string NewGuidDigits() {
  std::string digits;
  for (char c : os::Guid::New().ToString())
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  return digits;
}

// The name lives for an instant (until the shell's connections wait at the socket), so it only
// needs to be unique: "fcgi-" and 32 hex digits, well within the run's socket name length.
std::string FastCgiSocketName() {
  static_assert(5 + 32 <= os::kMaxRunSocketName);
  return "fcgi-" + NewGuidDigits();
}

// Makes a listening socket that only the shell's connections reached, and those connections.
// php-cgi serves whoever connects first, and any process of the same user can reach the run
// folder: the shell's own connections wait in the queue before the process exists, the name
// goes at once, and a listener that anyone else reached in between is thrown away. The kernel
// names the socket behind each waiting connection, and each must be one of the shell's;
// someone who linked the name elsewhere keeps the file's link count above zero. A listener
// the kernel cannot tell about is refused too. Each try is new names and new connections; a
// racer that wins them all until the deadline fails the start.
os::UnixListener PrepareConnections(const PhpProcessOptions& options, int count, os::Deadline deadline,
                                    std::vector<os::UnixStream>& connections) {
  for (;;) {
    connections.clear();
    os::UnixListener listener =
        os::UnixListener::Create(options.run_folder, FastCgiSocketName(), count, os::UnixListener::Mode::kBlocking);
    const os::FileNameWatch name(listener.path());
    std::vector<uint64_t> ours;
    for (int i = 0; i < count; ++i) {
      connections.push_back(os::UnixStream::Connect(listener.path()));
      // A process that accepts a connection closes it when nothing arrives within seconds and
      // takes the next; the probe waiting in each keeps every process on its own.
      connections.back().WriteAll(fastcgi::ReadinessProbeRecord(), deadline);
      ours.push_back(os::SocketInode(connections.back().fd()));
    }
    if (options.inside_start_window) options.inside_start_window(listener.path());
    listener.Unlink();
    std::optional<std::vector<uint64_t>> waiting = options.pending_connection_peers
                                                       ? options.pending_connection_peers(listener.fd())
                                                       : os::PendingConnectionPeers(listener.fd());
    const bool unnamed = name.Unnamed();
    if (waiting) std::sort(waiting->begin(), waiting->end());
    std::sort(ours.begin(), ours.end());
    const bool ours_known = std::find(ours.begin(), ours.end(), 0) == ours.end();
    if (waiting && ours_known && *waiting == ours && unnamed) return listener;
    if (os::Clock::now() >= deadline) throw Error(PhpMessageText(PhpMessage::kNoCommunication));
  }
}

}  // namespace

PhpCgiStart::PhpCgiStart(const PhpProcessOptions& options, const PhpInterpreter& interpreter, Shape shape,
                         std::chrono::milliseconds timeout)
    : options_(options), shape_(shape) {
  if (options_.ensure_ipc_server_listening) options_.ensure_ipc_server_listening();
  constexpr int kMostConnections = 1024;
  shape_.connections = std::clamp(shape_.connections, 1, kMostConnections);
  shape_.processes = std::clamp(shape_.processes, 1, shape_.connections);
  os::UnixListener listener = PrepareConnections(options_, shape_.connections, os::Clock::now() + timeout, waiting_);

  // Each start has its own exchange file, so starts need not wait for each other: PHP is told
  // the path in its environment, and nothing looks for the file by a fixed name.
  exchange_path_ = WithTrailingSlash(options_.run_folder) + kExchangeFilePrefix + NewGuidDigits() + kExchangeFileSuffix;
  if (!WriteExchangeFile(exchange_path_, options_.exchange)) {
    exchange_path_.clear();
    throw Error(PhpMessageText(PhpMessage::kNoExchangeFile));
  }

  os::SpawnRequest request;
  request.program = interpreter.path;
  request.image = interpreter.image;
  request.arguments = {interpreter.path};
  request.environment = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      // php-cgi forks its serving processes after its module start-up, and forks the next one
      // whenever one ends. The processes read the exchange file's values the first one took.
      "PHP_FCGI_CHILDREN=" + std::to_string(shape_.processes),
      "PHP_FCGI_MAX_REQUESTS=" + std::to_string(std::max(shape_.requests_per_process, 0)),
      std::string(kExchangeFileEnvironmentName) + "=" + exchange_path_,
  };
  for (const auto& entry : options_.extra_environment) request.environment.push_back(entry);
  request.stdin_fd = listener.fd();
  request.working_folder = options_.working_folder;
  request.die_with_shell = true;
  // php-cgi's first process ends its forked ones when told to end, and they die with it only
  // so: SIGKILL would leave them waiting for connections. Every signal from the shell goes to
  // the whole group.
  request.death_signal = SIGTERM;
  request.own_process_group = true;
  std::unique_ptr<os::ChildProcess> child;
  {
    // A start that fails here has no destructor to remove the file.
    OnFailure remove_exchange_file([this] { FirstProcessAnswered(); });
    child = os::ProcessSpawner::Instance().Spawn(request);
  }
  listener.Close();  // the child holds the listening socket now
  const os::ProcessId pid = child->pid();
  {
    std::lock_guard lock(mutex_);
    process_ = std::move(child);
  }
  if (options_.on_process) options_.on_process(pid, true);
}

PhpCgiStart::~PhpCgiStart() {
  AskToEnd(EndMode::kAtOnce);
  Finish(std::chrono::milliseconds(0));
  FirstProcessAnswered();
}

os::ProcessId PhpCgiStart::pid() const {
  std::lock_guard lock(mutex_);
  return process_ ? process_->pid() : 0;
}

std::optional<os::UnixStream> PhpCgiStart::TakeConnection() {
  std::lock_guard lock(mutex_);
  if (next_ >= waiting_.size() || serving_ >= shape_.processes) return std::nullopt;
  ++serving_;
  return std::move(waiting_[next_++]);
}

void PhpCgiStart::ReleaseConnection() {
  std::lock_guard lock(mutex_);
  if (serving_ > 0) --serving_;
}

bool PhpCgiStart::CanServeAnother() const {
  std::lock_guard lock(mutex_);
  return process_ && next_ < waiting_.size() && serving_ < shape_.processes;
}

size_t PhpCgiStart::connections_left() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() - next_;
}

void PhpCgiStart::FirstProcessAnswered() {
  std::lock_guard lock(mutex_);
  if (exchange_path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(exchange_path_, ignored);
  exchange_path_.clear();
}

void PhpCgiStart::AskToEnd(EndMode mode) {
  std::unique_ptr<os::ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    child = std::move(process_);
    // Connections nobody took go with the start.
    waiting_.clear();
    next_ = 0;
  }
  // The owner hears of the end first, while the process surely still runs. Told to end, php-cgi
  // passes it on to its processes: those waiting for a connection end, and one idle on a kept
  // connection ends once the connections close.
  if (child && options_.on_process) options_.on_process(child->pid(), false);
  if (child) child->Signal(mode == EndMode::kAtOnce ? SIGKILL : SIGTERM);
  if (child) {
    std::lock_guard lock(mutex_);
    ending_ = std::move(child);
  }
}

os::ExitStatus PhpCgiStart::Finish(std::chrono::milliseconds grace) {
  std::unique_ptr<os::ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    child = std::move(ending_);
  }
  // What is left when the first process has ended is killed before its reap.
  return child ? child->Terminate(grace) : os::ExitStatus{};
}

void PhpCgiStart::Interrupt() {
  std::lock_guard lock(mutex_);
  if (process_) process_->Signal(SIGKILL);
}

}  // namespace kestrune
