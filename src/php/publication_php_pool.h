// The publication's FastCGI pool over the pool of php-cgi engines, with the manager's PHP state
// for the scheme's PHP runner: the list of running PHP processes, the last PHP error, the
// script folder, and PHP failures shown to the user.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "php/named_pipe_fastcgi_manager.h"
#include "php/scheme_php_runner.h"
#include "publication/pub_manager_services.h"

namespace kestrune {

class TZVPubManager;

// The full path of the IPC socket, for PHP processes that start after the exchange file that
// named the server has gone.
inline constexpr char kIpcSocketVariable[] = "KVR_IPC_SOCKET";

struct PublicationPhpPoolOptions {
  std::filesystem::path run_folder;  // private per-run folder (sockets, exchange file)
  std::string ipc_server_name;       // empty: the manager's IPCServerName
  // Called before each process start so that the IPC server listens.
  std::function<void()> ensure_ipc_server_listening;
  std::chrono::milliseconds terminate_grace{1000};
};

// The interpreter the pool runs: the package's php-cgi image when it is an x86-64 ELF
// executable (named after settings_path), else the system's php-cgi.
PhpInterpreter ChoosePhpInterpreter(const std::string& image, const std::string& settings_path);

class PublicationPhpPool final : public PhpProcessPool {
 public:
  // Starts no process: StartProcesses does, or else the first request.
  PublicationPhpPool(TZVPubManager& manager, const PhpPoolSettings& settings, const PublicationPhpPoolOptions& options);
  // Waits for running requests and ends every process (the manager's list is emptied with them).
  ~PublicationPhpPool() override = default;

  TALPhpNamedPipeFastCgiManager& engines() { return engines_; }
  TALPhpRunnerEngine* Runner() override { return &engines_; }
  // The pool's processes at once, in parallel, without waiting for them: the first requests find
  // them ready, or wait for them rather than start their own.
  void StartProcesses() override { engines_.StartProcesses(); }
  const PhpProcessOptions& process_options() const { return process_options_; }

 private:
  static PhpProcessOptions ProcessOptions(TZVPubManager& manager, const PhpPoolSettings& settings,
                                          const PublicationPhpPoolOptions& options);

  const PhpProcessOptions process_options_;
  TALPhpNamedPipeFastCgiManager engines_;
};

// The runner behind the manager's pool, for the scheme's SchemePhpTaskRunner; null while the
// manager has no pool of this kind.
TALPhpRunnerEngine* PublicationPhpRunner(TZVPubManager& manager);

// The publication's FastCGI pool, looked up for every request: the pool exists only while the
// publication runs. Throws Error when there is none.
class PublicationPhpEngine final : public TALPhpRunnerEngine {
 public:
  explicit PublicationPhpEngine(TZVPubManager& manager) : manager_(manager) {}
  using TALPhpRunnerEngine::Execute;
  void Execute(TALStringsA& server_variables, std::istream* request_content, std::ostream& response_content,
               TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header,
               void* send_headers) override;
  void ExecuteForCaller(const PhpCallerSocket& caller_socket, TALStringsA& server_variables,
                        std::istream* request_content, std::ostream& response_content,
                        TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header) override;
  bool HasRoomForRequest() const override;
  void WaitForRoom(std::chrono::milliseconds most) override;

 private:
  TALPhpRunnerEngine& Pool() const;

  TZVPubManager& manager_;
};

// The manager's PHP state as the scheme's PHP runner uses it.
class PublicationPhpRunHost final : public PhpRunHost {
 public:
  explicit PublicationPhpRunHost(TZVPubManager& manager) : manager_(manager) {}
  std::string LastPHPError() const override;
  void SetLastPHPError(std::string message) override;
  void SetPHPScriptFolder(std::string folder) override;
  std::optional<uint64_t> PostMaxSize() const override;
  // Stores and logs the error; then, on the main thread and unless the publication is closing,
  // raises "OnPHPErrorMessage" in the main and the user script and shows the error through the
  // application's exception display.
  void ReportPHPError(const std::string& message) override;

 private:
  TZVPubManager& manager_;
};

}  // namespace kestrune
