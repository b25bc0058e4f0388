// Creating, starting and stopping the publication's IPC server; who may connect.
#include "ipc/publication_ipc_server.h"

#include "base/log_text.h"
#include "platform/os/system/process_info.h"
#include "publication/pub_manager.h"

namespace kestrune {

bool IsListedPhpProcess(TZVPubManager& manager, os::ProcessId pid) {
  if (manager.IsPHPProcess(pid)) return true;
  // The processes that serve are forked by a listed php-cgi: one step up, no further.
  const std::optional<os::ProcessId> parent = os::ParentProcessOf(pid);
  return parent && manager.IsPHPProcess(*parent);
}

IpcServerOptions PublicationIpcServer::ServerOptions(TZVPubManager& manager, const std::string& server_name,
                                                     const PublicationIpcServerOptions& options) {
  IpcServerOptions server;
  server.folder = options.run_folder.string();
  server.name = server_name;
  server.is_our_process = [&manager](os::ProcessId pid) { return IsListedPhpProcess(manager, pid); };
  // The lines carry what PHP sent (paths of refused commands): a line break would forge a line.
  server.log = [&manager](const std::string& line) { manager.WriteDebugLog(EscapeControlCharacters(line)); };
  return server;
}

PublicationIpcServer::PublicationIpcServer(TZVPubManager& manager, const std::string& server_name,
                                           PublicationIpcServerOptions options)
    : host_(manager, options.host),
      handler_(host_),
      server_(
          ServerOptions(manager, server_name, options),
          [this](const TStreamStorage& request, TStreamStorage& reply) { handler_.HandleIpcRequest(request, reply); }) {
  server_.Start();
}

PublicationIpcServer::~PublicationIpcServer() { Stop(); }

void PublicationIpcServer::EnsureListening() {
  std::lock_guard lock(stop_mutex_);
  if (!stopped_) server_.Start();
}

void PublicationIpcServer::Stop() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  // A connection waiting for the main thread must not hold up the join below: the main thread
  // may be the one stopping the server.
  host_.StopScriptCalls();
  server_.Stop();
}

}  // namespace kestrune
