// Starting, probing and ending one php-cgi process.
#include "php/named_pipe_fastcgi_runner_engine.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "base/error.h"
#include "base/text.h"
#include "php/php_messages.h"
#include "platform/os/files/run_folder.h"
#include "platform/os/socket/unix_listener_queue.h"
#include "platform/os/system/random.h"

namespace kestrune {
namespace {

std::string NewGuid() {
  // Upper-case groups 8-4-4-4-12 without the braces.
  const std::string guid = os::Guid::New().ToString();
  return guid.substr(1, 36);
}

// The name lives for an instant (until the shell's connection waits at the socket), so it only
// needs to be unique: "fcgi-" and 32 hex digits, well within the run's socket name length.
std::string FastCgiSocketName() {
  std::string name = "fcgi-";
  for (char c : NewGuid())
    if (c != '-') name += c;
  static_assert(5 + 32 <= os::kMaxRunSocketName);
  return name;
}

// Each start has its own exchange file, so starts need not wait for each other: PHP is told the
// path in its environment, and nothing looks for the file by a fixed name.
std::string ExchangeFileNameForStart() {
  std::string name = kExchangeFilePrefix;
  for (char c : NewGuid())
    if (c != '-') name += c;
  return name + kExchangeFileSuffix;
}

// Removes a file when the scope ends, whatever happened.
class FileRemover {
 public:
  explicit FileRemover(std::string path) : path_(std::move(path)) {}
  ~FileRemover() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  std::string path_;
};

}  // namespace

TALPhpNamedPipeFastCgiRunnerEngine::TALPhpNamedPipeFastCgiRunnerEngine(PhpProcessOptions options)
    : options_(std::move(options)) {}

TALPhpNamedPipeFastCgiRunnerEngine::TALPhpNamedPipeFastCgiRunnerEngine(PhpProcessOptions options,
                                                                       const PhpInterpreter& interpreter)
    : TALPhpNamedPipeFastCgiRunnerEngine(std::move(options)) {
  Connect(interpreter);
}

TALPhpNamedPipeFastCgiRunnerEngine::~TALPhpNamedPipeFastCgiRunnerEngine() { Disconnect(); }

os::ProcessId TALPhpNamedPipeFastCgiRunnerEngine::process_id() const {
  std::lock_guard lock(process_mutex_);
  return process_ ? process_->pid() : 0;
}

os::UnixListener TALPhpNamedPipeFastCgiRunnerEngine::PrepareConnections(int count,
                                                                        std::vector<os::UnixStream>& connections) {
  // php-cgi serves whoever connects first, and any process of the same user can reach the run
  // folder: the shell's own connections wait in the queue before the process exists, the name
  // goes at once, and a listener that anyone else reached in between is thrown away. The kernel
  // names the socket behind each waiting connection, and each must be one of the shell's;
  // someone who linked the name elsewhere keeps the file's link count above zero. A listener
  // the kernel cannot tell about is refused too.
  // Each try is new names and new connections; a racer that wins them all until the start's
  // deadline fails the start.
  const os::Deadline deadline = os::Clock::now() + timeout();
  for (;;) {
    connections.clear();
    os::UnixListener listener =
        os::UnixListener::Create(options_.run_folder, FastCgiSocketName(), count, os::UnixListener::Mode::kBlocking);
    const os::FileNameWatch name(listener.path());
    std::vector<uint64_t> ours;
    for (int i = 0; i < count; ++i) {
      connections.push_back(os::UnixStream::Connect(listener.path()));
      // A process that accepts a connection closes it when nothing arrives within seconds and
      // takes the next; the probe waiting in each keeps every process on its own.
      connections.back().WriteAll(fastcgi::ReadinessProbeRecord(), deadline);
      ours.push_back(os::SocketInode(connections.back().fd()));
    }
    if (options_.inside_start_window) options_.inside_start_window(listener.path());
    listener.Unlink();
    std::optional<std::vector<uint64_t>> waiting = options_.pending_connection_peers
                                                       ? options_.pending_connection_peers(listener.fd())
                                                       : os::PendingConnectionPeers(listener.fd());
    const bool unnamed = name.Unnamed();
    if (waiting) std::sort(waiting->begin(), waiting->end());
    std::sort(ours.begin(), ours.end());
    const bool ours_known = std::find(ours.begin(), ours.end(), 0) == ours.end();
    if (waiting && ours_known && *waiting == ours && unnamed) return listener;
    if (os::Clock::now() >= deadline) throw Error(PhpMessageText(PhpMessage::kNoCommunication));
  }
}

void TALPhpNamedPipeFastCgiRunnerEngine::Connect(const PhpInterpreter& interpreter) {
  if (connected_) throw Error(PhpMessageText(PhpMessage::kAlreadyConnected));
  // An interrupted engine belongs to a pool that is going away: it starts nothing more.
  if (interrupted_) throw Error(PhpMessageText(PhpMessage::kNoCommunication));
  if (options_.ensure_ipc_server_listening) options_.ensure_ipc_server_listening();

  // Processes without a limit never end: the first connection's serves for good.
  constexpr int kMostConnections = 256;
  const int count = requests_per_process_ > 0 ? std::clamp(options_.connections_per_start, 1, kMostConnections) : 1;
  std::vector<os::UnixStream> connections;
  os::UnixListener listener = PrepareConnections(count, connections);

  const std::string exchange_path = WithTrailingSlash(options_.run_folder) + ExchangeFileNameForStart();
  if (!WriteExchangeFile(exchange_path, options_.exchange)) throw Error(PhpMessageText(PhpMessage::kNoExchangeFile));
  // The file holds a deciphered secret: it goes once the process has started, or failed to.
  FileRemover remove_exchange_file(exchange_path);

  os::SpawnRequest request;
  request.program = interpreter.path;
  request.image = interpreter.image;
  request.arguments = {interpreter.path};
  request.environment = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      // php-cgi forks its serving processes after its module start-up: one serves, one more
      // waits with the next connection, and each ends after its limit, when the first forks
      // the next. The processes read the exchange file's values the first one took.
      "PHP_FCGI_CHILDREN=" + std::to_string(std::min(count, 2)),
      "PHP_FCGI_MAX_REQUESTS=" + std::to_string(std::max(requests_per_process_, 0)),
      std::string(kExchangeFileEnvironmentName) + "=" + exchange_path,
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

  std::unique_ptr<os::ChildProcess> child = os::ProcessSpawner::Instance().Spawn(request);
  listener.Close();  // the child holds the listening socket now
  const os::ProcessId pid = child->pid();
  {
    std::lock_guard lock(process_mutex_);
    process_ = std::move(child);
    if (interrupted_) process_->Signal(SIGKILL);
  }
  if (options_.on_process) options_.on_process(pid, true);

  try {
    AwaitProbeAnswer(connections.front());
  } catch (const Error&) {
    std::unique_ptr<os::ChildProcess> failed;
    {
      std::lock_guard lock(process_mutex_);
      failed = std::move(process_);
    }
    if (failed) {
      if (options_.on_process) options_.on_process(failed->pid(), false);
      last_exit_status_ = failed->Kill();
    }
    throw Error(PhpMessageText(PhpMessage::kNoCommunication));
  }
  client_ = std::move(connections.front());
  waiting_connections_.clear();
  for (size_t i = 1; i < connections.size(); ++i) waiting_connections_.push_back(std::move(connections[i]));
  connection_count_ = count;
  served_on_connection_ = 0;
  connected_ = true;
  request_count_ = 0;
  interpreter_ = interpreter;
  set_reusable(true);
}

void TALPhpNamedPipeFastCgiRunnerEngine::AwaitProbeAnswer(os::UnixStream& stream) {
  const os::Deadline deadline = os::Clock::now() + timeout();
  fastcgi::ReplyReader reader;
  reader.set_stop_at_values_result(true);
  char buffer[512];
  while (!reader.saw_values_result()) {
    if (interrupted_) throw Error("interrupted");
    os::ReadResult got = stream.Read(buffer, sizeof buffer, deadline);
    if (got.status != os::ReadStatus::kData) throw Error("no answer to the readiness probe");
    if (reader.Feed(std::string_view(buffer, got.count)) < got.count)
      throw Error("unexpected bytes after the readiness answer");
  }
}

void TALPhpNamedPipeFastCgiRunnerEngine::MoveToNextConnection() {
  // The process behind the current connection closed it after its last answer and has ended.
  client_.Close();
  served_on_connection_ = 0;
  if (waiting_connections_.empty()) throw Error(PhpMessageText(PhpMessage::kConnectionLost));
  client_ = std::move(waiting_connections_.front());
  waiting_connections_.erase(waiting_connections_.begin());
  try {
    AwaitProbeAnswer(client_);
  } catch (const Error&) {
    set_reusable(false);
    throw Error(PhpMessageText(PhpMessage::kConnectionLost));
  }
}

void TALPhpNamedPipeFastCgiRunnerEngine::CloseConnections() {
  client_.Close();
  waiting_connections_.clear();
}

void TALPhpNamedPipeFastCgiRunnerEngine::AskToEnd(EndMode mode) {
  std::unique_ptr<os::ChildProcess> child;
  {
    std::lock_guard lock(process_mutex_);
    child = std::move(process_);
  }
  // The owner hears of the end first, while the process surely still runs. Told to end, php-cgi
  // passes it on to its processes: those waiting for a connection end, and one idle on a kept
  // connection ends once the connections close.
  if (child && options_.on_process) options_.on_process(child->pid(), false);
  if (child) child->Signal(mode == EndMode::kAtOnce ? SIGKILL : SIGTERM);
  CloseConnections();
  if (child) ending_ = std::move(child);
}

void TALPhpNamedPipeFastCgiRunnerEngine::Disconnect() {
  AskToEnd(EndMode::kAskFirst);
  // What is left when the first process has ended is killed before its reap.
  if (ending_) last_exit_status_ = ending_->Terminate(options_.terminate_grace);
  ending_.reset();
  connected_ = false;
  request_count_ = 0;
}

void TALPhpNamedPipeFastCgiRunnerEngine::Interrupt() {
  interrupted_ = true;
  std::lock_guard lock(process_mutex_);
  if (process_) process_->Signal(SIGKILL);
}

void TALPhpNamedPipeFastCgiRunnerEngine::OnRequestTimedOut() {
  std::unique_ptr<os::ChildProcess> child;
  {
    std::lock_guard lock(process_mutex_);
    child = std::move(process_);
  }
  if (child && options_.on_process) options_.on_process(child->pid(), false);
  CloseConnections();
  if (child) last_exit_status_ = child->Kill();
  connected_ = false;
}

void TALPhpNamedPipeFastCgiRunnerEngine::Execute(TALStringsA& server_variables, std::istream* request_content,
                                                 std::ostream& response_content, TALHTTPResponseHeader& response_header,
                                                 const TOnReturnHeaderEvent& on_return_header, void* send_headers) {
  if (max_request_count() > 0 && request_count_ >= max_request_count()) {
    Disconnect();
    Connect(interpreter_);
  }
  if (!connected_) throw Error(PhpMessageText(PhpMessage::kConnectionLost));
  if (requests_per_process_ > 0 && served_on_connection_ >= requests_per_process_) MoveToNextConnection();
  ++request_count_;
  ++served_on_connection_;
  TALPhpFastCgiRunnerEngine::Execute(server_variables, request_content, response_content, response_header,
                                     on_return_header, send_headers);
  // A connection's last answer may come before PHP took all of the request, as its process ends
  // then: the connection is out of step, but the next request goes to the next one anyway.
  if (requests_per_process_ > 0 && served_on_connection_ >= requests_per_process_) set_reusable(true);
}

size_t TALPhpNamedPipeFastCgiRunnerEngine::WriteBytes(const char* data, size_t count) {
  if (interrupted_) throw Error("interrupted");
  return client_.WriteSome(data, count);
}

os::ReadResult TALPhpNamedPipeFastCgiRunnerEngine::ReadBytes(char* buffer, size_t capacity, os::Deadline deadline) {
  if (interrupted_) return {os::ReadStatus::kClosed, 0};
  return client_.Read(buffer, capacity, deadline);
}

os::IoReadiness TALPhpNamedPipeFastCgiRunnerEngine::WaitForIo(bool want_write, os::Deadline deadline) {
  return client_.Wait(want_write, deadline);
}

}  // namespace kestrune
