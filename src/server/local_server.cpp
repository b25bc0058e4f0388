/*
 * Keeps at most one running local web server in a function-local static and builds or destroys it
 * as a whole. StartLocalServer checks the main thread, the open site archive and the port range
 * before building anything, so a refused start leaves any earlier server as it was. Assigning the
 * new server builds it first and only then destroys the earlier one, so for a moment both exist.
 * Stopping resets the pointer, which runs the server's teardown.
 */
#include "server/local_server.h"

#include <memory>

#include "base/error.h"
#include "package/decompressor_pool.h"
#include "package/package_locator.h"
#include "php/manager_scheme_publication.h"
#include "php/publication_php_pool.h"
#include "platform/http/http_server.h"
#include "publication/pub_manager.h"
#include "publication/router_script.h"
#include "publication/settings_reader.h"
#include "server/local_server_module.h"
#include "server/pooled_site_archive.h"

namespace kestrune {
namespace {

// Everything one running server uses, in the order it is built; the HTTP server goes first, so
// no connection thread outlives what it reads.
struct RunningServer {
  // The site and module hold references to the members declared above them, so the declaration
  // order is also the build order and must stay that way.
  RunningServer(TZVPubManager& manager, int port)
      : readers(manager.PublicationFile(), SiteArchiveOffset.load(), manager.SiteArchive()->key()),
        publication(manager),
        site_archive(readers),
        router(ManagerRouterScript(manager)),
        php(manager),
        php_host(manager),
        site{publication,
             site_archive,
             &router,
             php,
             php_host,
             [&manager](std::string_view path) { return manager.FindPackageEntry(path) != nullptr; },
             {},
             manager.PhpExtensionList(),
             manager.Settings().local_server_serves_files},
        module(site, port) {
    // Listening starts only in the body, after every member exists, so no request can reach the
    // module half-built.
    http = http::StartServer(
        {port, kLocalServerConnectionThreads, std::string(kLocalServerSoftware)},
        [this](http::Request& request, http::Response& response) { module.ProcessRequest(request, response); });
  }
  ~RunningServer() {
    // Stop runs in the destructor body, before any member is destroyed, so connection threads end
    // while the module and site they use still exist.
    if (http) http->Stop();
  }

  TDecompressorPool readers;
  ManagerSchemePublication publication;
  PooledSiteArchive site_archive;
  PublicationRouterScript router;
  PublicationPhpEngine php;
  PublicationPhpRunHost php_host;
  LocalServerSite site;
  TKvrModule module;
  std::unique_ptr<http::Server> http;
};

// Null while no server runs; LocalServerActive and StopLocalServer only look at this pointer.
std::unique_ptr<RunningServer>& LocalWebServer() {
  static std::unique_ptr<RunningServer> server;
  return server;
}

}  // namespace

bool StartLocalServer(TZVPubManager& manager, int port) {
  manager.ui().main_thread().Require();
  if (!manager.SiteArchive()) throw Error("The publication's site archive is not open");
  if (port <= 0 || port > 65535)
    throw Error("The local web server's port must be 1 to 65535, not " + std::to_string(port));
  LocalWebServer() = std::make_unique<RunningServer>(manager, port);
  return true;
}

// Destroying the server stops its HTTP server first; on null, reset does nothing.
void StopLocalServer() { LocalWebServer().reset(); }

bool LocalServerActive() { return LocalWebServer() != nullptr; }

}  // namespace kestrune
