// What the request core needs from the rest of the shell, as small interfaces: the publication
// manager's settings and state, the site archive, the router script, the HTML dialog's page,
// the PHP runner and the queues the core runs its work on. Tests give fakes of each.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/request_gate.h"
#include "scheme/scheme_request.h"

namespace kestrune {

// The publication manager's state as the core reads it. Every method may be called from any
// thread.
class SchemePublication {
 public:
  virtual ~SchemePublication() = default;
  virtual bool Closing() const = 0;  // the publication closes or the application terminates
  virtual std::string DefaultHome() const = 0;
  virtual bool RouterEnabled() const = 0;
  virtual bool StaticOnWorkerThreads() const = 0;  // the setting "mmutti"
  virtual bool PhpHeaderOverride() const = 0;
  virtual std::string DataFolder() const = 0;        // real path
  virtual std::string ExecutableFolder() const = 0;  // real path
  // Real paths of the files the shell itself writes or runs (its state file, the debug log, the
  // PHP exchange file, the executable): never served, wherever they lie.
  virtual std::vector<std::string> ShellOwnFiles() const = 0;
  virtual void SetPubVariable(const std::string& name, const std::string& value, bool stored) = 0;
  virtual std::string GetPubVariable(const std::string& name) const = 0;
  virtual void WriteDebugLog(const std::string& line) = 0;
  // False when the debug log is off: callers then build no text for it.
  virtual bool DebugLogEnabled() const { return true; }
  // Admits a request for as long as it runs; an empty token refuses it (the publication
  // closes). Publications that close nothing admit every request.
  virtual RequestGate::Token BeginRequest() { return RequestGate::Token::Unguarded(); }
};

// The publication's site archive, by package path (case folded as the archive folds it).
class SchemeSiteArchive {
 public:
  virtual ~SchemeSiteArchive() = default;
  virtual bool HasEntry(std::string_view package_path) = 0;
  // The entry's bytes; nullopt when there is none. Throws Error when the entry is corrupt.
  virtual std::optional<std::string> Extract(std::string_view package_path) = 0;
  // The entry as an answer body after one lookup; nullptr when there is none. For a ranged
  // answer a stored or large compressed entry may be read from the archive as the engine pulls it.
  virtual std::unique_ptr<engine::BodyReader> OpenBody(std::string_view package_path, bool ranged) {
    auto bytes = Extract(package_path);
    return bytes ? std::make_unique<engine::MemoryBodyReader>(std::move(*bytes)) : nullptr;
  }
  // The entry's body when it can be had at once: already decoded in memory, or small enough that
  // decoding it costs less than handing the request to a worker; nullptr otherwise (and for any
  // fault, which the full lookup then reports). Cheap enough for any thread, the engine's included.
  virtual std::unique_ptr<engine::BodyReader> OpenBodyAtOnce(std::string_view package_path) { return nullptr; }
};

// The user script's "OnRouterURL" event, run under RouterLock by the implementation. Throws
// Error when the script fails.
class SchemeRouterScript {
 public:
  virtual ~SchemeRouterScript() = default;
  virtual std::string CallOnRouterURL(const std::string& url, const std::string& path, const std::string& path_info,
                                      const std::string& query) = 0;
};

// The open HTML dialog's page, encoded as the dialog read it, lines ended by CR LF.
class HtmlDialogPageSource {
 public:
  virtual ~HtmlDialogPageSource() = default;
  // A copy taken under the dialog's lock; nullopt when no dialog is open.
  virtual std::optional<std::string> DialogPageSnapshot() const = 0;
};

// A request handed to PHP: a PHP page, or a missing page answered by the package's "404.php".
struct PhpHandOver {
  SchemeRequest request;                         // method, URL and headers as the engine gave them
  std::optional<engine::RequestBody> post_data;  // present for a POST that carries a body
  std::string path;                              // package path of the script
  std::string path_info;
  std::string query;
  std::string request_uri;
  int preset_status = 0;  // 404 for "404.php": kept when PHP gives no status
  std::string status_text;
  std::shared_ptr<SchemeCompletion> completion;  // the PHP run continues or cancels it
};

class SchemePhpRunner {
 public:
  virtual ~SchemePhpRunner() = default;
  // Returns at once; the run completes the hand-over's completion.
  virtual void Execute(PhpHandOver hand_over) = 0;
};

// Somewhere to run work: the bounded worker pool, or the main thread.
class SchemeTaskQueue {
 public:
  virtual ~SchemeTaskQueue() = default;
  virtual void Post(std::function<void()> task) = 0;
};

struct SchemeContext {
  SchemePublication& publication;
  SchemeSiteArchive& site_archive;
  SchemeRouterScript* router = nullptr;         // null until the user script exists
  HtmlDialogPageSource* dialog_page = nullptr;  // null until the window layer exists
  SchemePhpRunner& php;
  SchemeTaskQueue& workers;
  SchemeTaskQueue& main_thread;
};

}  // namespace kestrune
