// The shell's side of php-cgi processes: an engine talks to one process at a time, over one of
// the connections a php-cgi start prepared (php-cgi's first process does its module start-up
// once and forks the processes that serve, one per connection). An engine either owns its start
// and moves on through its connections as their processes reach their limits, or shares a start
// with other engines and keeps one process, which it ends at once when done with it. Start,
// readiness probes, request counting, ending the processes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "php/fastcgi_runner_engine.h"
#include "php/php_cgi_start.h"
#include "php/php_pool_defaults.h"
#include "platform/os/socket/unix_socket.h"
#include "platform/os/system/process_id.h"
#include "platform/os/system/process_info.h"
#include "platform/os/system/process_spawner.h"

namespace kestrune {

class TALPhpNamedPipeFastCgiRunnerEngine : public TALPhpFastCgiRunnerEngine {
 public:
  using TALPhpFastCgiRunnerEngine::Execute;

  // Starts nothing.
  explicit TALPhpNamedPipeFastCgiRunnerEngine(PhpProcessOptions options);
  // Starts and connects a process; throws when that fails.
  TALPhpNamedPipeFastCgiRunnerEngine(PhpProcessOptions options, const PhpInterpreter& interpreter);
  ~TALPhpNamedPipeFastCgiRunnerEngine() override;

  // Counts the request, moving on to the next process once the current one has served
  // requests_per_process(), and (owning its start) starting php-cgi anew once every connection
  // has been served.
  void Execute(TALStringsA& server_variables, std::istream* request_content, std::ostream& response_content,
               TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header,
               void* send_headers) override;

  // Starts php-cgi for this engine alone and connects to it: connections_per_start connections
  // (one when processes have no limit), each served in turn by a process of its own. Starts of
  // several engines run in parallel. Fails with "PHP is already connected" when connected,
  // "Could not create exchange file" when that file cannot be made new, "Could not start
  // communication with PHP process" when the process does not answer its readiness probe
  // within timeout(); a process that failed to start is ended.
  void Connect(const PhpInterpreter& interpreter);
  // Starts php-cgi with `shape` for this engine and others to share (start()), and connects to
  // its first process. Fails as Connect does.
  void ConnectShared(const PhpInterpreter& interpreter, PhpCgiStart::Shape shape);
  // Takes the next connection of a shared start and waits until a process of it answers there.
  // Fails with "Could not start communication with PHP process" when the start has no
  // connection left or no process answers within timeout(), and as Connect when connected.
  void Connect(std::shared_ptr<PhpCgiStart> start);
  // The same, except that a start with no free connection gives false and leaves the engine
  // as it was.
  bool TryConnect(std::shared_ptr<PhpCgiStart> start);
  // Sends the process a request for a script that does not exist, so that its first real
  // request finds it past its first-request costs; runs none of the site's code and is not
  // counted. False when the process did not answer (the engine is then not reusable).
  bool Warm();
  // Closes the connections and ends the process: an own start is asked to end (SIGTERM to its
  // processes) and killed after the grace time; a shared start's process is killed at once.
  // Nothing when not connected.
  void Disconnect();
  // The first half of Disconnect: closes the connections and ends the processes without
  // waiting for them. An owner of several engines asks them all before it disconnects any, so
  // that their processes end side by side. kAtOnce kills the processes instead, for engines
  // that serve nothing more: php-cgi keeps nothing between requests that its own shutdown (tens
  // of milliseconds of unloading its extensions, in every process) would save.
  using EndMode = PhpCgiStart::EndMode;
  void AskToEnd(EndMode mode);
  // May be called from any thread: ends the running processes at once (a shared start's only
  // this engine's), so that a request or a start in progress fails instead of waiting.
  void Interrupt();

  bool connected() const { return connected_; }
  // Requests served since the connect, over all its processes.
  int request_count() const { return request_count_; }
  // The requests the engine serves before it is worn out: every connection's process its limit
  // (0: no limit); a shared start's engine serves one process.
  int max_request_count() const { return requests_per_process_ * (shared_ ? 1 : connection_count_); }
  // The limit of each process (0: none); taken by the next connect.
  void set_requests_per_process(int count) { requests_per_process_ = count; }
  int requests_per_process() const { return requests_per_process_; }
  // An own start's php-cgi first process, the one the shell started; a shared start's engine's
  // own process, the one php-cgi forked to serve it.
  os::ProcessId process_id() const;
  // The start the engine's process belongs to; null when not connected.
  std::shared_ptr<PhpCgiStart> start() const;
  // How the last own start's php-cgi ended (after Disconnect).
  const os::ExitStatus& last_exit_status() const { return last_exit_status_; }

 protected:
  size_t WriteBytes(const char* data, size_t count) override;
  os::ReadResult ReadBytes(char* buffer, size_t capacity, os::Deadline deadline) override;
  os::IoReadiness WaitForIo(bool want_write, os::Deadline deadline) override;
  void OnRequestTimedOut() override;
  int ChannelDescriptor() const override { return client_.fd(); }

 private:
  // Takes the start's next connection as client_ and waits for the answer to its readiness
  // probe; false when the start has none free.
  bool TakeConnection(PhpCgiStart& start);
  // Waits for the answer to the readiness probe sent ahead on client_.
  void AwaitProbeAnswer();
  // A shared start's process that took client_: the one holding its other end.
  std::optional<os::ProcessHandle> FindServingProcess(const PhpCgiStart& start);
  // The current connection's process has served its requests: the next connection's takes over.
  void MoveToNextConnection();
  // Kills a shared start's process and gives its connection back; closes client_.
  void EndServingProcess();

  PhpProcessOptions options_;
  // client_, child_ and start_ change on the owner's thread under process_mutex_, which
  // Interrupt takes to reach them from other threads.
  mutable std::mutex process_mutex_;
  os::UnixStream client_;
  std::optional<os::ProcessHandle> child_;
  std::shared_ptr<PhpCgiStart> start_;
  bool shared_ = false;
  bool holds_connection_ = false;  // one of start_'s taken connections is this engine's
  int connection_count_ = 1;
  int served_on_connection_ = 0;
  std::atomic<bool> interrupted_{false};
  bool connected_ = false;
  int request_count_ = 0;
  int requests_per_process_ = kPhpRequestsPerProcess;
  PhpInterpreter interpreter_;
  os::ExitStatus last_exit_status_;
};

}  // namespace kestrune
