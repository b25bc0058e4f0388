// The factories of the publication's PHP pool and IPC server.
#include "php/publication_php_services.h"

#include <memory>
#include <mutex>

#include "base/error.h"
#include "ipc/publication_ipc_server.h"
#include "php/publication_php_pool.h"
#include "php/publication_php_start.h"
#include "publication/pub_manager.h"

namespace kestrune {
namespace {

// The IPC server of the running publication, as the pool's process starts reach it.
struct IpcServerLink {
  // Guards `server` so that a pool callback never overlaps the server's registration or removal.
  std::mutex mutex;
  PublicationIpcServer* server = nullptr;
};

// Leaves the link when the server goes.
class LinkedIpcServer final : public IpcServer {
 public:
  LinkedIpcServer(std::shared_ptr<IpcServerLink> link, std::unique_ptr<PublicationIpcServer> server)
      : link_(std::move(link)), server_(std::move(server)) {
    // Registration happens under the lock; when a newer server is built, it replaces whatever the
    // link named before.
    std::lock_guard lock(link_->mutex);
    link_->server = server_.get();
  }
  ~LinkedIpcServer() override {
    {
      std::lock_guard lock(link_->mutex);
      // The link is cleared only while it still names this server, so a newer server that
      // registered since keeps its entry.
      if (link_->server == server_.get()) link_->server = nullptr;
    }
    // The server is destroyed only after it has left the link. Because the pool's callback holds
    // the same mutex while calling it, the server can never be reached once it is gone.
    server_.reset();
  }
  void Stop() override { server_->Stop(); }

 private:
  std::shared_ptr<IpcServerLink> link_;
  std::unique_ptr<PublicationIpcServer> server_;
};

}  // namespace

void InstallPhpServices(PubManagerServices& services, PhpServicesOptions options) {
  if (options.run_folder.empty()) throw Error("PHP services need the run's private folder");
  // Both factories share one link through the shared_ptr, so it lives as long as either lambda
  // does.
  auto link = std::make_shared<IpcServerLink>();
  services.php_side = std::make_shared<PublicationPhpStart>();

  services.create_ipc_server = [link, options](TZVPubManager& manager,
                                               const std::string& server_name) -> std::unique_ptr<IpcServer> {
    PublicationIpcServerOptions server_options;
    server_options.run_folder = options.run_folder;
    server_options.host = options.ipc;
    return std::make_unique<LinkedIpcServer>(
        link, std::make_unique<PublicationIpcServer>(manager, server_name, std::move(server_options)));
  };

  services.create_php_pool = [link, options](TZVPubManager& manager,
                                             const PhpPoolSettings& settings) -> std::unique_ptr<PhpProcessPool> {
    PublicationPhpPoolOptions pool_options;
    pool_options.run_folder = options.run_folder;
    pool_options.terminate_grace = options.terminate_grace;
    // Runs before a PHP process starts and does nothing while no server is linked. The lock stays
    // held across EnsureListening, so the server's destructor waits for it to finish.
    pool_options.ensure_ipc_server_listening = [link] {
      std::lock_guard lock(link->mutex);
      if (link->server) link->server->EnsureListening();
    };
    return std::make_unique<PublicationPhpPool>(manager, settings, pool_options);
  };
}

}  // namespace kestrune
