// One exec'd php-cgi serving FastCGI on a listening Unix socket (its standard input) that only
// the shell's connections reached: its first process does PHP's module start-up once and forks
// the processes that serve, each taking the next connection in the listener's queue. Engines
// take those connections one at a time; several engines share one start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "php/exchange_file.h"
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

class PhpCgiStart {
 public:
  struct Shape {
    int connections = 1;
    // Processes php-cgi keeps forked at once (PHP_FCGI_CHILDREN); each serves one connection.
    int processes = 1;
    // php-cgi's own request limit for each process (0: none).
    int requests_per_process = 0;
  };

  // Starts php-cgi, without waiting for it: the first connection taken is answered once its
  // first process runs. Fails with "Could not create exchange file" or
  // "Could not start communication with PHP process" (no listener the shell alone reached
  // before `timeout`), or with the system's reason when php-cgi cannot be run.
  PhpCgiStart(const PhpProcessOptions& options, const PhpInterpreter& interpreter, Shape shape,
              std::chrono::milliseconds timeout);
  // Kills php-cgi and every process it forked, when End has not ended them.
  ~PhpCgiStart();
  PhpCgiStart(const PhpCgiStart&) = delete;
  PhpCgiStart& operator=(const PhpCgiStart&) = delete;

  const Shape& shape() const { return shape_; }
  // php-cgi's first process; 0 once it is ended.
  os::ProcessId pid() const;
  // The next connection in the queue; nothing when all are taken or as many processes serve
  // as php-cgi keeps. Its process is counted as serving until ReleaseConnection.
  std::optional<os::UnixStream> TakeConnection();
  // A taken connection's process has ended (or will not serve): php-cgi forks the next.
  void ReleaseConnection();
  // A connection is left and a process is free to take it (now or once php-cgi forks it).
  bool CanServeAnother() const;
  size_t connections_left() const;
  // php-cgi answered once: the exchange file, which holds a deciphered secret, goes.
  void FirstProcessAnswered();

  // Asks php-cgi to end (SIGTERM: it passes it on and its processes end after their requests)
  // or kills it with all its processes, without waiting.
  enum class EndMode { kAskFirst, kAtOnce };
  void AskToEnd(EndMode mode);
  // Waits for php-cgi after AskToEnd, killing what is left after `grace`; its exit status.
  os::ExitStatus Finish(std::chrono::milliseconds grace);
  // From any thread: kills php-cgi and its processes at once.
  void Interrupt();

 private:
  const PhpProcessOptions options_;
  Shape shape_;  // set by the constructor only
  std::string exchange_path_;
  mutable std::mutex mutex_;             // everything below
  std::vector<os::UnixStream> waiting_;  // next one first
  size_t next_ = 0;
  int serving_ = 0;
  std::unique_ptr<os::ChildProcess> process_;
  std::unique_ptr<os::ChildProcess> ending_;
  bool told_ended_ = false;
};

}  // namespace kestrune
