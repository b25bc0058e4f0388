// The publication's FastCGI pool, its process list and the PHP run host.
#include "php/publication_php_pool.h"

#include "base/error.h"
#include "base/text.h"
#include "ipc/ipc_server.h"
#include "platform/os/files/file_checks.h"
#include "platform/os/system/process_spawner.h"
#include "publication/pub_manager.h"
#include "publication/settings_reader.h"

namespace kestrune {
namespace {

// Trailing slashes are dropped but a lone "/" is kept: "/srv/data//" becomes "/srv/data" and "/"
// stays "/". Callers add one slash back where they need it.
std::string MappedDataFolder(TZVPubManager& manager) {
  std::string folder = manager.environment().MapPath(manager.DataFolder()).string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Collects the values a starting PHP process receives through the exchange file. The data folder
// given here ends with one "/".
PhpExchangeValues ExchangeValues(TZVPubManager& manager, const std::string& server_name) {
  const PublicationSettings& settings = manager.Settings();
  PhpExchangeValues values;
  values.ipc_server_name = server_name;
  values.data_folder = MappedDataFolder(manager) + "/";
  values.php_extension_list = manager.PhpExtensionList();
  const std::string& pronom = settings.php_protected_name;
  // An empty setting skips deciphering. One that cannot be deciphered does not stop the pool: the
  // error is logged and pronom stays empty.
  if (!pronom.empty()) {
    try {
      values.pronom = manager.DecipherProtectedString(pronom);
    } catch (const std::exception& error) {
      manager.WriteDebugLog(std::string("Setting \"pronom\" unreadable, PHP gets it empty: ") + error.what());
    }
  }
  values.php_extension_flag = manager.PHPExtensionFlag();
  values.php_dll_name = manager.PHPDllName();
  values.bida = settings.php_bida;
  values.bidx = settings.php_bidx;
  return values;
}

}  // namespace

// An image that is an x86-64 ELF is used under the settings' path, or under "php-cgi" when that
// path is empty. Otherwise the first executable of the two system paths wins. With neither
// present, no path and no image are set.
PhpInterpreter ChoosePhpInterpreter(const std::string& image, const std::string& settings_path) {
  PhpInterpreter interpreter;
  if (os::IsX86_64ElfExecutable(image)) {
    interpreter.path = settings_path.empty() ? "php-cgi" : settings_path;
    interpreter.image = std::make_shared<const std::string>(image);
    return interpreter;
  }
  for (const char* candidate : {"/usr/bin/php-cgi8.2", "/usr/bin/php-cgi"}) {
    if (os::IsExecutable(candidate)) {
      interpreter.path = candidate;
      break;
    }
  }
  return interpreter;
}

PhpProcessOptions PublicationPhpPool::ProcessOptions(TZVPubManager& manager, const PhpPoolSettings& settings,
                                                     const PublicationPhpPoolOptions& options) {
  // A server name given in the options takes precedence over the manager's. It names both the
  // socket under the run folder and the exchange values' server.
  const std::string server_name = options.ipc_server_name.empty() ? manager.IPCServerName() : options.ipc_server_name;
  const std::string run_folder = options.run_folder.string();
  PhpProcessOptions process;
  process.interpreter = ChoosePhpInterpreter(manager.PHPCgiImage(), settings.interpreter_path);
  process.run_folder = run_folder;
  // The working folder is the mapped data folder without a trailing slash; the exchange values
  // carry the same folder with one.
  process.working_folder = MappedDataFolder(manager);
  // The exchange file that names the server is gone once a process has started; the PHP side
  // finds the socket through these afterwards.
  process.extra_environment = {std::string(kIpcSocketVariable) + "=" + (options.run_folder / server_name).string(),
                               std::string(kIpcFolderVariable) + "=" + run_folder};
  // The run's own copy of php-cgi-fcgi.ini, ahead of the one in the (maybe shared) data folder;
  // and PHP's temporary folder (sys_get_temp_dir(), tempnam(), uploads) is the run's private
  // one, as %KVRPHPTEMPPATH%, unless the package's php.ini names another.
  if (!manager.PublicationTempFolder().empty()) {
    // PHPRC gets the mapped folder as MapPath returns it, and TMPDIR gets the same folder without
    // its trailing slash.
    const std::string temp_folder = manager.environment().MapPath(manager.PublicationTempFolder()).string();
    process.extra_environment.push_back("PHPRC=" + temp_folder);
    process.extra_environment.push_back("TMPDIR=" + WithoutTrailingSlash(temp_folder));
  }
  process.exchange = ExchangeValues(manager, server_name);
  process.ensure_ipc_server_listening = options.ensure_ipc_server_listening;
  process.terminate_grace = options.terminate_grace;
  // Each process start and end is reported to the manager's process list. The callback holds the
  // manager by reference, so the manager must outlive the pool's processes.
  process.on_process = [&manager](os::ProcessId pid, bool running) { manager.TrackPHPProcess(pid, running); };
  return process;
}

// process_options_ is declared before engines_, so it is fully built when engines_ receives it.
// Swapping the two declarations would hand engines_ an unbuilt value.
PublicationPhpPool::PublicationPhpPool(TZVPubManager& manager, const PhpPoolSettings& settings,
                                       const PublicationPhpPoolOptions& options)
    : process_options_(ProcessOptions(manager, settings, options)),
      engines_(process_options_, process_options_.interpreter) {
  // A pool size of 0 or below is raised to 1, so at least one process is kept.
  engines_.set_process_pool_size(static_cast<size_t>(std::max(settings.pool_size, 1)));
  engines_.set_max_request_count(settings.requests_per_process);
  engines_.set_timeout(std::chrono::milliseconds(settings.timeout_ms));
  const int32_t limit_seconds = manager.Settings().php_request_timeout_s;
  // Only a positive limit is applied; with 0 or a negative setting, set_request_timeout is never
  // called.
  if (limit_seconds > 0) engines_.set_request_timeout(std::chrono::seconds(limit_seconds));
  engines_.set_error_output_handler(
      [&manager](const std::string& text) { manager.WriteDebugLog("PHP error output: " + text); });
  engines_.set_staggered_limits(true);
}

// Null when the manager has no PHP manager; otherwise the value is whatever that manager's Runner
// returns.
TALPhpRunnerEngine* PublicationPhpRunner(TZVPubManager& manager) {
  return manager.PHPManager() ? manager.PHPManager()->Runner() : nullptr;
}

std::string PublicationPhpRunHost::LastPHPError() const { return manager_.LastPHPError(); }

void PublicationPhpRunHost::SetLastPHPError(std::string message) { manager_.SetLastPHPError(std::move(message)); }

void PublicationPhpRunHost::SetPHPScriptFolder(std::string folder) { manager_.SetPHPScriptFolder(std::move(folder)); }

std::optional<uint64_t> PublicationPhpRunHost::PostMaxSize() const { return manager_.PhpPostMaxSize(); }

// The message is stored and logged even while closing; only the script notification is skipped
// then.
void PublicationPhpRunHost::ReportPHPError(const std::string& message) {
  manager_.SetLastPHPError(message);
  manager_.WriteDebugLog("PHP ERROR: " + message);
  if (manager_.Closing()) return;
  TZVPubManager& manager = manager_;
  // The script engines belong to the main thread; the report does not wait for them (the PHP
  // request's thread answers its page meanwhile). The page shows the error itself, so no
  // message box is raised here.
  auto report = [&manager, message] {
    if (manager.Closing()) return;
    if (manager.Scripts()) {
      // Both units are called in turn. A failure in the main unit is logged and does not keep the
      // user unit from being called.
      for (const ScriptUnit unit : {ScriptUnit::kMain, ScriptUnit::kUser}) {
        try {
          manager.Scripts()->CallProc(unit, "OnPHPErrorMessage", {message}, false);
        } catch (const std::exception& error) {
          manager.WriteDebugLog(std::string("OnPHPErrorMessage failed: ") + error.what());
        }
      }
    }
  };
  // On the main thread the report runs at once; from a request thread it is posted, and this call
  // returns without waiting.
  if (manager.ui().main_thread().IsCurrent())
    report();
  else
    manager.ui().main_thread().Post(std::move(report));
}

void PublicationPhpEngine::Execute(TALStringsA& server_variables, std::istream* request_content,
                                   std::ostream& response_content, TALHTTPResponseHeader& response_header,
                                   const TOnReturnHeaderEvent& on_return_header, void* send_headers) {
  Pool().Execute(server_variables, request_content, response_content, response_header, on_return_header, send_headers);
}

void PublicationPhpEngine::ExecuteForCaller(const PhpCallerSocket& caller_socket, TALStringsA& server_variables,
                                            std::istream* request_content, std::ostream& response_content,
                                            TALHTTPResponseHeader& response_header,
                                            const TOnReturnHeaderEvent& on_return_header) {
  Pool().ExecuteForCaller(caller_socket, server_variables, request_content, response_content, response_header,
                          on_return_header);
}

// The pool is looked up on every call, since it exists only while the publication runs. A request
// outside that time fails with Error rather than using a null runner.
TALPhpRunnerEngine& PublicationPhpEngine::Pool() const {
  TALPhpRunnerEngine* engine = PublicationPhpRunner(manager_);
  if (!engine) throw Error("PHP is not available: the publication has no FastCGI pool");
  return *engine;
}

// Without a pool this answers false.
bool PublicationPhpEngine::HasRoomForRequest() const {
  TALPhpRunnerEngine* engine = PublicationPhpRunner(manager_);
  return engine && engine->HasRoomForRequest();
}

void PublicationPhpEngine::WaitForRoom(std::chrono::milliseconds most) {
  // Without a pool the request fails at once; there is nothing to wait for.
  if (TALPhpRunnerEngine* engine = PublicationPhpRunner(manager_)) engine->WaitForRoom(most);
}

}  // namespace kestrune
