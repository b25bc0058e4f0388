// One php-cgi start serving FastCGI on a listening Unix socket (its standard input), and the
// shell's connections to it: php-cgi's first process does its module start-up once and forks
// the processes that serve, one per connection, each ending after its request limit. Start,
// readiness probes, request counting, moving on to the next connection, ending the processes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "php/exchange_file.h"
#include "php/fastcgi_runner_engine.h"
#include "php/php_pool_defaults.h"
#include "platform/os/socket/unix_socket.h"
#include "platform/os/system/process_id.h"
#include "platform/os/system/process_spawner.h"

namespace kestrune {

// Which php-cgi to run: an executable image in memory when given, else the file at `path`.
struct PhpInterpreter {
  std::string path = "/usr/bin/php-cgi";
  std::shared_ptr<const std::string> image;
};

// What every process start needs from the layers around PHP execution.
struct PhpProcessOptions {
  PhpInterpreter interpreter;
  // Private per-run folder (0700) that holds the socket and the exchange file while a process starts.
  std::string run_folder;
  // The process's working folder: the data folder as the virtual environment maps it, where
  // php-cgi finds "php-cgi-fcgi.ini".
  std::string working_folder;
  // Extra "NAME=value" entries for the child's environment (for example the IPC socket's path).
  std::vector<std::string> extra_environment;
  PhpExchangeValues exchange;
  // Called before each start, so that the IPC server PHP calls back into is listening before
  // the process runs; a failure fails the start.
  std::function<void()> ensure_ipc_server_listening;
  // Between SIGTERM and SIGKILL when a process is ended.
  std::chrono::milliseconds terminate_grace{1000};
  // Told each process id once the process runs (true) and again just before it is ended
  // (false), so the owner can keep a list of the running PHP processes. Called on the thread
  // that starts or ends the process, outside the engine's locks. May be empty. The id is
  // php-cgi's first process; the ones it forks are its children.
  std::function<void(os::ProcessId pid, bool running)> on_process;
  // Connections a start prepares when its processes have a request limit (one without a limit).
  int connections_per_start = kPhpConnectionsPerStart;
  // Tests only: called with the socket's path once the shell's connections wait there, before
  // its name goes; and in place of the kernel's list of who made the connections waiting.
  std::function<void(const std::string& socket_path)> inside_start_window;
  std::function<std::optional<std::vector<uint64_t>>(int listener_fd)> pending_connection_peers;
};

// The environment variable that tells PHP where its exchange file is while it starts.
inline constexpr char kExchangeFileEnvironmentName[] = "KVR_EXCHANGE_FILE";

class TALPhpNamedPipeFastCgiRunnerEngine : public TALPhpFastCgiRunnerEngine {
 public:
  using TALPhpFastCgiRunnerEngine::Execute;

  // Starts nothing.
  explicit TALPhpNamedPipeFastCgiRunnerEngine(PhpProcessOptions options);
  // Starts and connects a process; throws when that fails.
  TALPhpNamedPipeFastCgiRunnerEngine(PhpProcessOptions options, const PhpInterpreter& interpreter);
  ~TALPhpNamedPipeFastCgiRunnerEngine() override;

  // Counts the request, moving on to the next connection once its process has served
  // requests_per_process(), and starting php-cgi anew once every connection has.
  void Execute(TALStringsA& server_variables, std::istream* request_content, std::ostream& response_content,
               TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header,
               void* send_headers) override;

  // Starts php-cgi and connects to it: connections_per_start connections (one when processes
  // have no limit), each served in turn by a process of its own. Starts of several engines run
  // in parallel. Fails with
  // "PHP is already connected" when connected, "Could not create exchange file" when that file
  // cannot be made new, "Could not start communication with PHP process" when the process does
  // not answer its readiness probe within timeout(); a process that failed to start is ended.
  void Connect(const PhpInterpreter& interpreter);
  // Closes the connections, asks php-cgi to end (SIGTERM to its processes), kills them after the
  // grace time, and reaps the first. Nothing when not connected.
  void Disconnect();
  // The first half of Disconnect: closes the connections and asks php-cgi to end, without
  // waiting. An owner of several engines asks them all before it disconnects any, so that
  // their processes end side by side. kAtOnce kills the processes instead, for engines that
  // serve nothing more: php-cgi keeps nothing between requests that its own shutdown (tens of
  // milliseconds of unloading its extensions, in every process) would save.
  enum class EndMode { kAskFirst, kAtOnce };
  void AskToEnd(EndMode mode);
  // May be called from any thread: ends the running processes at once, so that a request in
  // progress fails instead of waiting.
  void Interrupt();

  bool connected() const { return connected_; }
  // Requests served since the start, over all its processes.
  int request_count() const { return request_count_; }
  // The requests a start serves before it is worn out: every connection's process its limit
  // (0: no limit).
  int max_request_count() const { return requests_per_process_ * connection_count_; }
  // The limit of each process php-cgi forks (0: none); taken by the next start.
  void set_requests_per_process(int count) { requests_per_process_ = count; }
  int requests_per_process() const { return requests_per_process_; }
  // php-cgi's first process, the one the shell started.
  os::ProcessId process_id() const;
  // How the last process ended (after Disconnect).
  const os::ExitStatus& last_exit_status() const { return last_exit_status_; }

 protected:
  size_t WriteBytes(const char* data, size_t count) override;
  os::ReadResult ReadBytes(char* buffer, size_t capacity, os::Deadline deadline) override;
  os::IoReadiness WaitForIo(bool want_write, os::Deadline deadline) override;
  void OnRequestTimedOut() override;
  int ChannelDescriptor() const override { return client_.fd(); }

 private:
  // Waits for the answer to the readiness probe sent ahead on `stream`.
  void AwaitProbeAnswer(os::UnixStream& stream);
  // Makes a listening socket that only the shell's connections reached, and those connections.
  os::UnixListener PrepareConnections(int count, std::vector<os::UnixStream>& connections);
  // The current connection's process has served its requests: the next connection's takes over.
  void MoveToNextConnection();
  void CloseConnections();

  PhpProcessOptions options_;
  os::UnixStream client_;
  std::vector<os::UnixStream> waiting_connections_;  // next one first
  int connection_count_ = 1;
  int served_on_connection_ = 0;
  mutable std::mutex process_mutex_;  // guards process_ against Interrupt from other threads
  std::unique_ptr<os::ChildProcess> process_;
  std::unique_ptr<os::ChildProcess> ending_;  // asked to end, not reaped yet (the owner's thread only)
  std::atomic<bool> interrupted_{false};
  bool connected_ = false;
  int request_count_ = 0;
  int requests_per_process_ = kPhpRequestsPerProcess;
  PhpInterpreter interpreter_;
  os::ExitStatus last_exit_status_;
};

}  // namespace kestrune
