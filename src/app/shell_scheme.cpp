// The request core of the running shell, wired to the publication manager and the main loop.
#include "app/shell_scheme.h"

#include <string>
#include <vector>

#include "base/error.h"
#include "php/manager_scheme_publication.h"
#include "php/publication_php_pool.h"
#include "php/scheme_php_runner.h"
#include "publication/pub_manager.h"
#include "publication/router_script.h"
#include "scheme/scheme.h"
#include "scheme/scheme_engine_adapter.h"
#include "scheme/scheme_site_archive.h"
#include "scheme/scheme_worker_pool.h"
#include "windows/html_dialog.h"

namespace kestrune {
namespace {

// Static entries are read by this many workers at most; more requests wait in their queue.
constexpr size_t kStaticWorkers = 4;
// PHP requests wait for their php-cgi process on a worker of their own; as many as the pool
// keeps processes.
constexpr size_t kPhpWorkers = 8;

class MainThreadQueue final : public SchemeTaskQueue {
 public:
  explicit MainThreadQueue(TZVPubManager& manager) : manager_(manager) {}
  void Post(std::function<void()> task) override { manager_.ui().main_thread().Post(std::move(task)); }

 private:
  TZVPubManager& manager_;
};

// Everything one handler needs, built in the order its parts depend on each other. The worker
// pools are stopped first when it goes, so no task outlives what it uses.
struct ShellScheme {
  explicit ShellScheme(TZVPubManager& manager)
      : static_workers(std::make_unique<SchemeWorkerPool>(kStaticWorkers)),
        php_workers(std::make_unique<SchemeWorkerPool>(kPhpWorkers)),
        publication(manager),
        site_archive(*manager.SiteArchive()),
        run_host(manager),
        php_engine(manager),
        main_thread(manager),
        php(publication, site_archive, php_engine, *php_workers, run_host),
        router(ManagerRouterScript(manager)),
        context{publication, site_archive, &router, &HtmlDialogs(), php, *static_workers, main_thread},
        core(context),
        adapter(core) {}
  ~ShellScheme() {
    php_workers.reset();
    static_workers.reset();
  }

  std::unique_ptr<SchemeWorkerPool> static_workers;
  std::unique_ptr<SchemeWorkerPool> php_workers;
  ManagerSchemePublication publication;
  DeCompressorSiteArchive site_archive;
  PublicationPhpRunHost run_host;
  PublicationPhpEngine php_engine;
  MainThreadQueue main_thread;
  SchemePhpTaskRunner php;
  PublicationRouterScript router;  // "OnRouterURL", asked only when the publication routes
  SchemeContext context;
  SchemeRequestCore core;
  SchemeEngineAdapter adapter;
};

}  // namespace

std::shared_ptr<engine::ResourceHandler> CreateShellSchemeHandler(TZVPubManager& manager) {
  if (!manager.SiteArchive()) throw Error("The publication's site archive is not open");
  auto scheme = std::make_shared<ShellScheme>(manager);
  return std::shared_ptr<engine::ResourceHandler>(scheme, &scheme->adapter);
}

}  // namespace kestrune
