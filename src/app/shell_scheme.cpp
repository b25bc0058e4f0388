// The request core of the running shell, wired to the publication manager and the main loop.
#include "app/shell_scheme.h"

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "php/exchange_file.h"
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

namespace fs = std::filesystem;

// Static entries are read by this many workers at most; more requests wait in their queue.
constexpr size_t kStaticWorkers = 4;
// PHP requests wait for their php-cgi process on a worker of their own; as many as the pool
// keeps processes.
constexpr size_t kPhpWorkers = 8;

class ManagerSchemePublication final : public SchemePublication {
 public:
  explicit ManagerSchemePublication(TZVPubManager& manager) : manager_(manager) {}

  bool Closing() const override { return manager_.Closing.load(); }
  std::string DefaultHome() const override { return manager_.DefaultHome; }
  bool RouterEnabled() const override { return manager_.RouterEnabled; }
  bool StaticOnWorkerThreads() const override { return manager_.StaticOnNewThread.load(); }
  bool PhpHeaderOverride() const override { return manager_.PHPHeaderOverride; }
  std::string DataFolder() const override { return RealPath(manager_.DataFolder); }
  std::string ExecutableFolder() const override { return fs::path(manager_.PublicationFile).parent_path().string(); }
  std::vector<std::string> ShellOwnFiles() const override {
    std::vector<std::string> files{manager_.PublicationFile};
    for (const std::string& file : {manager_.StateFileName, manager_.DebugLogFile})
      if (!file.empty()) files.push_back(RealPath(file));
    if (!manager_.DataFolder.empty()) files.push_back(RealPath(manager_.DataFolder + kExchangeFileName));
    return files;
  }
  void SetPubVariable(const std::string& name, const std::string& value, bool stored) override {
    manager_.Variables.SetPubVariable(name, value, stored);
  }
  std::string GetPubVariable(const std::string& name) const override {
    return manager_.Variables.GetPubVariable(name, "");
  }
  void WriteDebugLog(const std::string& line) override { manager_.WriteDebugLog(line); }
  // Closing the publication waits for every admitted request before it frees the archive
  // readers and the FastCGI pool.
  RequestGate::Token BeginRequest() override { return manager_.BeginRequest(); }

 private:
  std::string RealPath(const std::string& path) const {
    return path.empty() ? path : manager_.environment().MapPath(path).string();
  }

  TZVPubManager& manager_;
};

// The publication's FastCGI pool, looked up for every request: the pool exists only while the
// publication runs.
class ManagerPhpEngine final : public TALPhpRunnerEngine {
 public:
  explicit ManagerPhpEngine(TZVPubManager& manager) : manager_(manager) {}
  using TALPhpRunnerEngine::Execute;
  void Execute(TALStringsA& server_variables, std::istream* request_content, std::ostream& response_content,
               TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header,
               void* send_headers) override {
    TALPhpRunnerEngine* engine = PublicationPhpRunner(manager_);
    if (!engine) throw Error("PHP is not available: the publication has no FastCGI pool");
    engine->Execute(server_variables, request_content, response_content, response_header, on_return_header,
                    send_headers);
  }

 private:
  TZVPubManager& manager_;
};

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
        site_archive(*manager.SiteArchive),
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
  ManagerPhpEngine php_engine;
  MainThreadQueue main_thread;
  SchemePhpTaskRunner php;
  PublicationRouterScript router;  // "OnRouterURL", asked only when the publication routes
  SchemeContext context;
  SchemeRequestCore core;
  SchemeEngineAdapter adapter;
};

}  // namespace

std::shared_ptr<engine::ResourceHandler> CreateShellSchemeHandler(TZVPubManager& manager) {
  if (!manager.SiteArchive) throw Error("The publication's site archive is not open");
  auto scheme = std::make_shared<ShellScheme>(manager);
  return std::shared_ptr<engine::ResourceHandler>(scheme, &scheme->adapter);
}

}  // namespace kestrune
