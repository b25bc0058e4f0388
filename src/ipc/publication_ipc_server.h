// The publication's IPC server: the socket server answering the PHP side with the 16 commands
// over the publication manager, admitting only our user's processes that the manager lists as
// its running PHP processes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/ipc_commands.h"
#include "ipc/ipc_server.h"
#include "ipc/publication_ipc_host.h"
#include "publication/pub_manager_services.h"

namespace kestrune {

struct PublicationIpcServerOptions {
  std::filesystem::path run_folder;  // private per-run folder that holds the socket
  PublicationIpcSettings host;
};

class PublicationIpcServer final : public IpcServer {
 public:
  // Creates the server under server_name and starts it; throws Error when the socket cannot be made.
  PublicationIpcServer(TZVPubManager& manager, const std::string& server_name, PublicationIpcServerOptions options);
  ~PublicationIpcServer() override;

  // Starts listening again when it is not (a PHP process is about to start); nothing once
  // stopped.
  void EnsureListening();
  void Stop() override;

  bool Listening() const { return server_.Listening(); }
  std::string SocketPath() const { return server_.SocketPath(); }
  size_t refused_peers() const { return server_.refused_peers(); }

 private:
  static IpcServerOptions ServerOptions(TZVPubManager& manager, const std::string& server_name,
                                        const PublicationIpcServerOptions& options);

  PublicationIpcHost host_;
  IpcCommandHandler handler_;
  TIPCServer server_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
};

// True when pid is listed in the manager's running PHP processes, or its parent is (the processes
// that serve are forked by a listed php-cgi).
bool IsListedPhpProcess(TZVPubManager& manager, os::ProcessId pid);

}  // namespace kestrune
