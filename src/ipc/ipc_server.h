// The IPC server the PHP side calls back into: a Unix-domain socket named after the server in
// the per-run folder, one thread per connection, each request handed to the request handler
// and answered with one reply. Peers that are not of our user (or not one of our PHP processes)
// are refused.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/ipc_framing.h"
#include "ipc/ipc_value_storage.h"
#include "platform/os/system/process_id.h"

namespace kestrune {

namespace os {
class UnixListener;
class WakeSignal;
class UnixStream;
}  // namespace os

// The socket is the per-run folder + "/" + the server name (line 2 of the exchange file). The
// exchange file lies in that folder too; a PHP process told otherwise finds the folder in this
// environment variable.
inline constexpr char kIpcFolderVariable[] = "KVR_IPC_FOLDER";

using IpcRequestHandler = std::function<void(const TStreamStorage& request, TStreamStorage& reply)>;

struct IpcServerOptions {
  std::string folder;  // the per-run folder (private to the user)
  std::string name;    // the socket's name, IPCServerName (NewIpcServerName)
  // Asked with a peer's process id; null lets any process of our user in.
  std::function<bool(os::ProcessId)> is_our_process;
  IpcLimits limits;
  // Longest pause inside a frame before the connection is dropped.
  std::chrono::milliseconds stall_timeout{10000};
  // Debug-log lines: refused peers, damaged frames, failing commands. May be null.
  std::function<void(const std::string&)> log;
};

class TIPCServer {
 public:
  TIPCServer(IpcServerOptions options, IpcRequestHandler handler);
  ~TIPCServer();
  TIPCServer(const TIPCServer&) = delete;
  TIPCServer& operator=(const TIPCServer&) = delete;

  // Binds the socket and starts listening; does nothing when already listening. Throws Error
  // when the socket cannot be made.
  void Start();
  bool Listening() const { return listening_.load(); }
  // Stops listening, ends every connection (a request being handled finishes first) and joins
  // all threads; the socket file is removed.
  void Stop();

  std::string SocketPath() const;
  const std::string& name() const { return options_.name; }
  // Peers turned away, and peers let in, since the start (for the log and the tests).
  size_t refused_peers() const { return refused_peers_.load(); }
  size_t admitted_peers() const { return admitted_peers_.load(); }

 private:
  struct Connection;
  void Listen();
  void Serve(Connection& connection);
  bool Admit(const os::UnixStream& stream);
  void ReapFinished(bool all);

  const IpcServerOptions options_;
  const IpcRequestHandler handler_;
  std::unique_ptr<os::UnixListener> listener_;
  std::unique_ptr<os::WakeSignal> stop_listening_;  // ends the listening thread's wait at Stop
  std::thread listen_thread_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> refused_peers_{0};
  std::atomic<size_t> admitted_peers_{0};
  std::mutex lifecycle_mutex_;  // Start and Stop
  std::mutex connections_mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace kestrune
