// Starting, probing and ending one php-cgi process.
#include "php/named_pipe_fastcgi_runner_engine.h"

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "base/error.h"
#include "base/text.h"
#include "php/php_messages.h"
#include "platform/os/random.h"
#include "platform/os/run_folder.h"
#include "platform/os/unix_listener_queue.h"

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

void TALPhpNamedPipeFastCgiRunnerEngine::Connect(const PhpInterpreter& interpreter) {
  if (connected_) throw Error(PhpMessageText(PhpMessage::kAlreadyConnected));
  // An interrupted engine belongs to a pool that is going away: it starts nothing more.
  if (interrupted_) throw Error(PhpMessageText(PhpMessage::kNoCommunication));
  if (options_.ensure_ipc_server_listening) options_.ensure_ipc_server_listening();

  // php-cgi serves whoever connects first, and any process of the same user can reach the run
  // folder: the shell's own connection waits in the queue before the process exists, the name
  // goes at once, and a listener that anyone else reached in between is thrown away.
  os::UnixListener listener;
  os::UnixStream stream;
  for (int attempt = 0;; ++attempt) {
    listener =
        os::UnixListener::Create(options_.run_folder, FastCgiSocketName(), 16, os::UnixListener::Mode::kBlocking);
    stream = os::UnixStream::Connect(listener.path());
    listener.Unlink();
    const std::optional<size_t> waiting = os::PendingConnectionCount(listener.fd());
    if (!waiting || *waiting == 1) break;
    if (attempt == 4) throw Error(PhpMessageText(PhpMessage::kNoCommunication));
  }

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
      // One process serves one connection; the pool does the replacing.
      "PHP_FCGI_CHILDREN=0",
      "PHP_FCGI_MAX_REQUESTS=0",
      std::string(kExchangeFileEnvironmentName) + "=" + exchange_path,
  };
  for (const auto& entry : options_.extra_environment) request.environment.push_back(entry);
  request.stdin_fd = listener.fd();
  request.working_folder = options_.working_folder;
  request.die_with_shell = true;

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
    Probe(stream);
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
  client_ = std::move(stream);
  connected_ = true;
  request_count_ = 0;
  interpreter_ = interpreter;
  set_reusable(true);
}

void TALPhpNamedPipeFastCgiRunnerEngine::Probe(os::UnixStream& stream) {
  const os::Deadline deadline = os::Clock::now() + timeout();
  stream.WriteAll(fastcgi::ReadinessProbeRecord(), deadline);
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

void TALPhpNamedPipeFastCgiRunnerEngine::Disconnect() {
  std::unique_ptr<os::ChildProcess> child;
  {
    std::lock_guard lock(process_mutex_);
    child = std::move(process_);
  }
  // The owner hears of the end first, while the process surely still runs. php-cgi checks for
  // termination before it accepts again: told first, it never goes on to a connection waiting
  // behind ours. An idle php-cgi on a kept connection retries its read after the signal and ends
  // once the connection closes.
  if (child && options_.on_process) options_.on_process(child->pid(), false);
  if (child) child->Signal(SIGTERM);
  client_.Close();
  if (child) last_exit_status_ = child->Terminate(options_.terminate_grace);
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
  client_.Close();
  if (child) last_exit_status_ = child->Kill();
  connected_ = false;
}

void TALPhpNamedPipeFastCgiRunnerEngine::Execute(TALStringsA& server_variables, std::istream* request_content,
                                                 std::ostream& response_content, TALHTTPResponseHeader& response_header,
                                                 const TOnReturnHeaderEvent& on_return_header, void* send_headers) {
  if (max_request_count_ > 0 && request_count_ >= max_request_count_) {
    Disconnect();
    Connect(interpreter_);
  }
  if (!connected_) throw Error(PhpMessageText(PhpMessage::kConnectionLost));
  ++request_count_;
  TALPhpFastCgiRunnerEngine::Execute(server_variables, request_content, response_content, response_header,
                                     on_return_header, send_headers);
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
