// Connecting to, probing, counting on and ending php-cgi processes.
#include "php/named_pipe_fastcgi_runner_engine.h"

#include <algorithm>
#include <sstream>

#include "base/error.h"
#include "base/text.h"
#include "php/fastcgi_record.h"
#include "php/php_messages.h"
#include "platform/os/socket/unix_listener_queue.h"

namespace kestrune {

TALPhpNamedPipeFastCgiRunnerEngine::TALPhpNamedPipeFastCgiRunnerEngine(PhpProcessOptions options)
    : options_(std::move(options)) {}

// Chains to the plain constructor and then connects, so construction throws when no process
// answers the readiness probe.
TALPhpNamedPipeFastCgiRunnerEngine::TALPhpNamedPipeFastCgiRunnerEngine(PhpProcessOptions options,
                                                                       const PhpInterpreter& interpreter)
    : TALPhpNamedPipeFastCgiRunnerEngine(std::move(options)) {
  Connect(interpreter);
}

// Disconnect asks the process to end before it waits, so an engine's lifetime bounds the php-cgi
// it started on its own; a shared engine kills only the process it was given.
TALPhpNamedPipeFastCgiRunnerEngine::~TALPhpNamedPipeFastCgiRunnerEngine() { Disconnect(); }

// A shared engine reports the forked process that holds its connection, an engine with its own
// start reports that start's process, and either reports 0 when it has none.
os::ProcessId TALPhpNamedPipeFastCgiRunnerEngine::process_id() const {
  std::lock_guard lock(process_mutex_);
  if (shared_) return child_ ? child_->pid() : 0;
  return start_ ? start_->pid() : 0;
}

std::shared_ptr<PhpCgiStart> TALPhpNamedPipeFastCgiRunnerEngine::start() const {
  std::lock_guard lock(process_mutex_);
  return start_;
}

// Returns false, without throwing, when the start has no connection left, so callers can decide to
// make another start. holds_connection_ marks that the connection must later be handed back
// through ReleaseConnection.
bool TALPhpNamedPipeFastCgiRunnerEngine::TakeConnection(PhpCgiStart& start) {
  std::optional<os::UnixStream> connection = start.TakeConnection();
  if (!connection) return false;
  {
    std::lock_guard lock(process_mutex_);
    client_ = std::move(*connection);
    holds_connection_ = true;
  }
  // Checked after client_ is published: an Interrupt that ran before this point found no
  // connection to wake, so the flag catches it here.
  if (interrupted_) throw Error("interrupted");
  AwaitProbeAnswer();
  return true;
}

void TALPhpNamedPipeFastCgiRunnerEngine::AwaitProbeAnswer() {
  // One deadline covers the whole wait, not each read, so a process that trickles bytes still
  // fails after timeout().
  const os::Deadline deadline = os::Clock::now() + timeout();
  fastcgi::ReplyReader reader;
  reader.set_stop_at_values_result(true);
  char buffer[512];
  while (!reader.saw_values_result()) {
    if (interrupted_) throw Error("interrupted");
    os::ReadResult got = client_.Read(buffer, sizeof buffer, deadline);
    // A timeout, a closed connection or any other non-data result ends the wait as a failure.
    if (got.status != os::ReadStatus::kData) throw Error("no answer to the readiness probe");
    // Feed reports how much it consumed; anything left over came after the probe's answer, which
    // must be the last thing the process sends.
    if (reader.Feed(std::string_view(buffer, got.count)) < got.count)
      throw Error("unexpected bytes after the readiness answer");
  }
}

void TALPhpNamedPipeFastCgiRunnerEngine::Connect(const PhpInterpreter& interpreter) {
  if (connected_) throw Error(PhpMessageText(PhpMessage::kAlreadyConnected));
  // An interrupted engine belongs to a pool that is going away: it starts nothing more.
  if (interrupted_) throw Error(PhpMessageText(PhpMessage::kNoCommunication));

  // Processes without a limit never end: the first connection's serves for good. One more
  // process than serves waits with the next connection.
  constexpr int kMostConnections = 256;
  // Example: with a per-process limit, connections_per_start 0 becomes 1 and 500 becomes 256; with
  // no limit (requests_per_process_ 0 or less) it is always 1. For count 5 the shape asks for
  // min(5, 2) = 2 as its second field.
  const int count = requests_per_process_ > 0 ? std::clamp(options_.connections_per_start, 1, kMostConnections) : 1;
  auto start = std::make_shared<PhpCgiStart>(
      options_, interpreter, PhpCgiStart::Shape{count, std::min(count, 2), std::max(requests_per_process_, 0)},
      timeout());
  {
    std::lock_guard lock(process_mutex_);
    start_ = start;
    shared_ = false;
  }
  // Interrupt reads start_ under the lock, so one that ran before the assignment above missed this
  // start; this passes it on.
  if (interrupted_) start->Interrupt();
  try {
    if (!TakeConnection(*start)) throw Error("no connection");
  } catch (const Error&) {
    // A failed first connection ends the start at once and waits zero milliseconds for it. The
    // state is cleared so the engine can try Connect again.
    start->AskToEnd(EndMode::kAtOnce);
    last_exit_status_ = start->Finish(std::chrono::milliseconds(0));
    {
      std::lock_guard lock(process_mutex_);
      client_.Close();
      start_.reset();
      holds_connection_ = false;
    }
    throw Error(PhpMessageText(PhpMessage::kNoCommunication));
  }
  // connection_count_ and served_on_connection_ drive Execute's move from one connection to the
  // next as each process reaches requests_per_process_.
  start->FirstProcessAnswered();
  connection_count_ = count;
  served_on_connection_ = 0;
  connected_ = true;
  request_count_ = 0;
  interpreter_ = interpreter;
  set_reusable(true);
}

// Makes a fresh start with the caller's shape and joins it as one of its forked processes, unlike
// Connect, which owns its start.
void TALPhpNamedPipeFastCgiRunnerEngine::ConnectShared(const PhpInterpreter& interpreter, PhpCgiStart::Shape shape) {
  if (connected_) throw Error(PhpMessageText(PhpMessage::kAlreadyConnected));
  if (interrupted_) throw Error(PhpMessageText(PhpMessage::kNoCommunication));
  auto start = std::make_shared<PhpCgiStart>(options_, interpreter, shape, timeout());
  Connect(start);
  start->FirstProcessAnswered();
  interpreter_ = interpreter;
}

void TALPhpNamedPipeFastCgiRunnerEngine::Connect(std::shared_ptr<PhpCgiStart> start) {
  if (!TryConnect(std::move(start))) throw Error(PhpMessageText(PhpMessage::kNoCommunication));
}

// Like TakeConnection, reports an exhausted start with false; only a connection taken but unusable
// throws.
bool TALPhpNamedPipeFastCgiRunnerEngine::TryConnect(std::shared_ptr<PhpCgiStart> start) {
  if (connected_) throw Error(PhpMessageText(PhpMessage::kAlreadyConnected));
  if (interrupted_ || !start) throw Error(PhpMessageText(PhpMessage::kNoCommunication));
  {
    std::lock_guard lock(process_mutex_);
    start_ = start;
    shared_ = true;
  }
  try {
    if (!TakeConnection(*start)) {
      std::lock_guard lock(process_mutex_);
      start_.reset();
      return false;
    }
    // The connection alone does not say which fork serves it; the process is needed to kill
    // exactly that one later.
    std::optional<os::ProcessHandle> child = FindServingProcess(*start);
    if (!child) throw Error("no process of the start holds the connection");
    {
      std::lock_guard lock(process_mutex_);
      child_ = std::move(child);
    }
    // Checked after child_ is stored, because Interrupt kills child_ only when it is already set.
    if (interrupted_) throw Error("interrupted");
  } catch (const Error&) {
    // Kills whatever process was found and hands the connection back to the start before
    // rethrowing.
    EndServingProcess();
    std::lock_guard lock(process_mutex_);
    start_.reset();
    throw Error(PhpMessageText(PhpMessage::kNoCommunication));
  }
  // A shared engine serves on one connection, and its limit is handled by reconnecting in Execute.
  connection_count_ = 1;
  served_on_connection_ = 0;
  connected_ = true;
  request_count_ = 0;
  set_reusable(true);
  return true;
}

std::optional<os::ProcessHandle> TALPhpNamedPipeFastCgiRunnerEngine::FindServingProcess(const PhpCgiStart& start) {
  // The process that accepted the connection holds its other end; php-cgi's first process
  // accepts none itself.
  const uint64_t peer = os::ConnectedPeerInode(client_.fd());
  // Zero means the peer's inode could not be found, so no process can be matched.
  if (peer == 0) return std::nullopt;
  for (const os::ProcessId pid : os::ChildrenOf(start.pid())) {
    // Opened before the look, so that the handle is surely the process that was looked at.
    std::optional<os::ProcessHandle> handle = os::ProcessHandle::Open(pid);
    if (handle && os::ProcessHoldsSocket(pid, peer)) return handle;
  }
  return std::nullopt;
}

// Sends one GET through the plain FastCGI path and discards the body and header. Failure marks the
// engine as not reusable and reports false rather than throwing, so a caller can drop it.
bool TALPhpNamedPipeFastCgiRunnerEngine::Warm() {
  TALStringsA variables;
  // The engine's address makes the script name differ between engines alive at the same time.
  const std::string script = "/kvr-warm-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".php";
  variables.Set("REQUEST_METHOD", "GET");
  variables.Set("SCRIPT_FILENAME", WithoutTrailingSlash(options_.run_folder) + script);
  variables.Set("SCRIPT_NAME", script);
  variables.Set("REQUEST_URI", script);
  variables.Set("SERVER_PROTOCOL", "HTTP/1.0");
  variables.Set("GATEWAY_INTERFACE", "CGI/1.1");
  try {
    std::ostringstream ignored;
    TALHTTPResponseHeader header;
    TALPhpFastCgiRunnerEngine::Execute(variables, nullptr, ignored, header, nullptr, nullptr);
    return true;
  } catch (const std::exception&) {
    set_reusable(false);
    return false;
  }
}

void TALPhpNamedPipeFastCgiRunnerEngine::MoveToNextConnection() {
  // The process behind the current connection closed it after its last answer and has ended.
  {
    std::lock_guard lock(process_mutex_);
    client_.Close();
    // Handing the spent connection back before taking the next keeps the start's count of free
    // connections right.
    if (holds_connection_ && start_) start_->ReleaseConnection();
    holds_connection_ = false;
  }
  served_on_connection_ = 0;
  try {
    if (!start_ || !TakeConnection(*start_)) throw Error("no connection left");
  } catch (const Error&) {
    // Once the start has no connection left, this engine cannot serve again, so it is marked not
    // reusable before the error propagates.
    set_reusable(false);
    throw Error(PhpMessageText(PhpMessage::kConnectionLost));
  }
}

void TALPhpNamedPipeFastCgiRunnerEngine::EndServingProcess() {
  std::optional<os::ProcessHandle> child;
  {
    std::lock_guard lock(process_mutex_);
    // The handle is moved out under the lock and killed outside it, so a slow kill does not hold
    // process_mutex_.
    child = std::move(child_);
    child_.reset();
  }
  // Killed before its connection closes: a process that saw the connection close would take
  // the next one in the queue.
  if (child) child->Kill();
  std::lock_guard lock(process_mutex_);
  client_.Close();
  if (holds_connection_ && start_) start_->ReleaseConnection();
  holds_connection_ = false;
}

void TALPhpNamedPipeFastCgiRunnerEngine::AskToEnd(EndMode mode) {
  // Only the engine's own fork ends; the shared start keeps serving other engines.
  if (shared_) {
    EndServingProcess();
    return;
  }
  std::shared_ptr<PhpCgiStart> start;
  {
    std::lock_guard lock(process_mutex_);
    start = start_;
    client_.Close();
    holds_connection_ = false;
  }
  if (start) start->AskToEnd(mode);
}

void TALPhpNamedPipeFastCgiRunnerEngine::Disconnect() {
  AskToEnd(EndMode::kAskFirst);
  std::shared_ptr<PhpCgiStart> start;
  {
    std::lock_guard lock(process_mutex_);
    start = std::move(start_);
    start_.reset();
  }
  // Only an engine that owns its start waits up to terminate_grace for it to exit and records the
  // status.
  if (start && !shared_) last_exit_status_ = start->Finish(options_.terminate_grace);
  // A shared start ends with the last engine (or pool) that holds it.
  start.reset();
  connected_ = false;
  request_count_ = 0;
}

void TALPhpNamedPipeFastCgiRunnerEngine::Interrupt() {
  interrupted_ = true;
  std::lock_guard lock(process_mutex_);
  if (shared_) {
    // Kill plus Shutdown wake a reader blocked on this socket; for an owned start, the start
    // handles the interruption.
    if (child_) child_->Kill();
    // Wakes a wait for the probe's answer or for a reply.
    if (client_.fd() >= 0) client_.Shutdown();
  } else if (start_) {
    start_->Interrupt();
  }
}

// A timed-out request gets no grace: the process is killed or the start is ended at once, and the
// engine counts as disconnected.
void TALPhpNamedPipeFastCgiRunnerEngine::OnRequestTimedOut() {
  if (shared_) {
    EndServingProcess();
  } else {
    std::shared_ptr<PhpCgiStart> start;
    {
      std::lock_guard lock(process_mutex_);
      start = std::move(start_);
      start_.reset();
      client_.Close();
    }
    if (start) {
      start->AskToEnd(EndMode::kAtOnce);
      last_exit_status_ = start->Finish(std::chrono::milliseconds(0));
    }
  }
  connected_ = false;
}

void TALPhpNamedPipeFastCgiRunnerEngine::Execute(TALStringsA& server_variables, std::istream* request_content,
                                                 std::ostream& response_content, TALHTTPResponseHeader& response_header,
                                                 const TOnReturnHeaderEvent& on_return_header, void* send_headers) {
  // Example: with max_request_count() 500 and request_count_ 500, the engine reconnects before
  // serving. A shared engine takes another fork of the same start if it can, else builds a new
  // start with the same shape; an owned start is replaced whole.
  if (max_request_count() > 0 && request_count_ >= max_request_count()) {
    if (shared_) {
      std::shared_ptr<PhpCgiStart> start = this->start();
      Disconnect();
      if (start && start->CanServeAnother())
        Connect(start);
      else if (start)
        ConnectShared(interpreter_, start->shape());
      else
        throw Error(PhpMessageText(PhpMessage::kConnectionLost));
    } else {
      Disconnect();
      Connect(interpreter_);
    }
  }
  if (!connected_) throw Error(PhpMessageText(PhpMessage::kConnectionLost));
  // Example: with requests_per_process_ 100, the 101st request on an owned start first moves to
  // the next connection, whose process is still fresh.
  if (!shared_ && requests_per_process_ > 0 && served_on_connection_ >= requests_per_process_) MoveToNextConnection();
  ++request_count_;
  ++served_on_connection_;
  TALPhpFastCgiRunnerEngine::Execute(server_variables, request_content, response_content, response_header,
                                     on_return_header, send_headers);
  // A connection's last answer may come before PHP took all of the request, as its process ends
  // then: the connection is out of step, but the next request goes to the next one anyway.
  if (!shared_ && requests_per_process_ > 0 && served_on_connection_ >= requests_per_process_) set_reusable(true);
}

size_t TALPhpNamedPipeFastCgiRunnerEngine::WriteBytes(const char* data, size_t count) {
  // Writes fail at once after Interrupt so a request stops feeding a process that is being ended.
  if (interrupted_) throw Error("interrupted");
  return client_.WriteSome(data, count);
}

os::ReadResult TALPhpNamedPipeFastCgiRunnerEngine::ReadBytes(char* buffer, size_t capacity, os::Deadline deadline) {
  // Reads report closed instead of throwing, so the reply reader ends the way it does on a closed
  // connection.
  if (interrupted_) return {os::ReadStatus::kClosed, 0};
  return client_.Read(buffer, capacity, deadline);
}

os::IoReadiness TALPhpNamedPipeFastCgiRunnerEngine::WaitForIo(bool want_write, os::Deadline deadline) {
  return client_.Wait(want_write, deadline);
}

}  // namespace kestrune
