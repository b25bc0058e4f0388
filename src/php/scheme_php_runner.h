// Runs the private scheme's PHP hand-overs on the FastCGI pool: builds the CGI variables of a
// request, runs it on a task of the default queue and turns PHP's header and output (or its
// failure) into the scheme answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "php/cgi_variables.h"
#include "php/php_runner_engine.h"
#include "php/server_variables.h"
#include "scheme/scheme_answer.h"
#include "scheme/scheme_context.h"
#include "scheme/streamed_body_reader.h"

namespace kestrune {

// The publication manager's PHP state as the runner reads and writes it. Every method may be
// called from any thread; implementations guard their fields.
class PhpRunHost {
 public:
  virtual ~PhpRunHost() = default;
  virtual std::string LastPHPError() const = 0;
  virtual void SetLastPHPError(std::string message) = 0;
  virtual void SetPHPScriptFolder(std::string folder) = 0;
  // Shows a PHP failure to the user; `message` is UTF-8.
  virtual void ReportPHPError(const std::string& message) = 0;
  // The largest request body PHP takes; a larger one is refused before PHP runs. Nullopt: any.
  virtual std::optional<uint64_t> PostMaxSize() const { return std::nullopt; }
};

inline constexpr char kDefaultPhpErrorText[] =
    "Error stored in php_errors.log file in EXE folder, provided that you enabled PHP error logging "
    "(in \"PHP Settings / Debugging\" in Kestrune for PHP).";

// The wait before a PHP run starts: 0 to 149 ms at random unless a test sets another. Only a
// request that comes while as many others run as the PHP pool holds processes waits.
using PhpStartWait = std::function<std::chrono::milliseconds()>;
PhpStartWait RandomPhpStartWait();

// The CGI variables of one hand-over (php/cgi_variables.h), as the private scheme's PHP is
// given them: from 127.0.0.1 to the internal host. `data_folder` is the real path of the data folder.
TALStringsA BuildSchemeCgiVariables(const PhpHandOver& hand_over, const std::string& data_folder);

// The folder of the hand-over's script, with a trailing "/".
std::string SchemeScriptFolder(const PhpHandOver& hand_over, const std::string& data_folder);

// True when the script's real path, links followed, lies outside the data folder's.
bool ScriptLeavesDataFolder(const std::string& data_folder, const std::string& package_path);

// The bytes of PHP's answer held between PHP and the engine at most; PHP waits while they are.
inline constexpr size_t kPhpBodyPipeCapacity = 1024 * 1024;
// PHP's answers up to this size are held until PHP ends and go out with their length, as the
// local server's do.
inline constexpr size_t kPhpHeldAnswer = 1024 * 1024;

// Tasks posted to `tasks` use the runner until their answer has gone out (or its body ended): it
// must outlive that (destroy the queue first, or wait for every hand-over's answer).
class SchemePhpTaskRunner final : public SchemePhpRunner {
 public:
  SchemePhpTaskRunner(SchemePublication& publication, SchemeSiteArchive& site_archive, TALPhpRunnerEngine& php_manager,
                      SchemeTaskQueue& tasks, PhpRunHost& host, PhpStartWait start_wait = RandomPhpStartWait());

  void Execute(PhpHandOver hand_over) override;

 private:
  // One hand-over on a worker: its body admitted, its turn waited for, PHP run and its answer
  // streamed, held and answered whole, or failed.
  void ExecutePHPTask(PhpHandOver& hand_over, TALStringsA& variables);
  // Counts the body into CONTENT_LENGTH; false when the request was refused or failed instead.
  bool AdmitRequestBody(const PhpHandOver& hand_over, TALStringsA& variables);
  // A body over PHP's post_max_size: the error page with 413.
  void RefuseOversizedBody(const PhpHandOver& hand_over, uint64_t limit);
  // Only a request that comes while the pool is full waits, and at most the start wait.
  void WaitForTurn(bool others_running);
  void RunPhp(const engine::RequestBody& body, TALStringsA& variables, std::ostream& output,
              TALHTTPResponseHeader& php_header);
  // The answer goes out as PHP's body passes the held size; false when the request was given up.
  bool StartStreamedAnswer(const PhpHandOver& hand_over, const TALHTTPResponseHeader& php_header,
                           const std::shared_ptr<BodyPipe>& pipe);
  // The publication closes or the request's caller went away: PHP's answer is not wanted.
  bool GivenUp(SchemeCompletion& completion);
  // PHP failed after its answer went out: the reader hears of it through the pipe.
  void FailStreamedAnswer(const PhpHandOver& hand_over, BodyPipe& pipe, const std::string& message);
  // An answer whose body is all there; an error status without a body gets the error page.
  void AnswerWhole(const PhpHandOver& hand_over, const TALHTTPResponseHeader& php_header, PreparedAnswer prepared,
                   std::string content);
  void FailBeforeStart(SchemeCompletion& completion, const std::string& message);
  // The package's error page with that status.
  void AnswerErrorPage(SchemeCompletion& completion, int status, std::string status_text);
  std::string RecordError(const std::string& message);
  PreparedAnswer PrepareAnswer(const PhpHandOver& hand_over, const TALHTTPResponseHeader& php_header) const;
  // An answer of status 400 or above: lastphperror is set and the debug log told.
  void NoteErrorStatus(const PhpHandOver& hand_over, const TALHTTPResponseHeader& php_header, int status);

  SchemePublication& publication_;
  SchemeSiteArchive& site_archive_;
  TALPhpRunnerEngine& php_manager_;
  SchemeTaskQueue& tasks_;
  PhpRunHost& host_;
  PhpStartWait start_wait_;
  // PHP tasks between their start and their end.
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace kestrune
