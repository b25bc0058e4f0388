// The local web server's request module `TKvrModule`: every request of the HTTP layer, on the
// serving thread, resolved like a request of the private scheme and answered by PHP, by a
// static page of the package, or refused.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "php/php_pool_defaults.h"
#include "php/php_runner_engine.h"
#include "php/scheme_php_runner.h"
#include "platform/http/http_server.h"
#include "scheme/scheme_context.h"
#include "server/first_come_gate.h"

namespace kestrune {

// What the module reads and runs. Every member is used from the connection threads at once.
struct LocalServerSite {
  SchemePublication& publication;
  SchemeSiteArchive& site_archive;
  SchemeRouterScript* router = nullptr;  // null: no routing
  TALPhpRunnerEngine& php;
  PhpRunHost& php_host;
  // Whether the package (site or internal archive) holds the entry ("404.php", index pages).
  std::function<bool(std::string_view)> has_package_entry;
  // The application is ending: requests are refused like while the publication closes.
  std::function<bool()> terminating;
  std::string php_extensions = ".PHP;.PHP5;.INC";  // ";"-separated, the setting "morephpext" appended
  bool serves_files = false;                       // the setting "hpservea"
};

inline constexpr std::string_view kLocalServerSoftware = "Kestrune HTTP";
// Requests served at once: a request holds its thread while its body arrives and while it waits
// for PHP, so a crowd of slow bodies still leaves threads for a normal client. The threads have
// small stacks, mostly wait, and are started only as requests need them. Heads, and idle kept-alive
// connections, hold no thread. PHP runs at most the pool's size less a reserve of requests at once, whatever the
// connection count: the reserve stays for the window's own pages whatever local clients do.
inline constexpr int kLocalServerConnectionThreads = 1100;
inline constexpr int kWindowPhpReserve = 2;
inline constexpr int kLocalServerPhpRuns = static_cast<int>(kPhpPoolSize) - kWindowPhpReserve;
// Clients of other users than the shell's own run at most this many of those together, so the
// user's own clients always find the rest.
inline constexpr int kOtherUsersPhpRuns = kLocalServerPhpRuns / 2;
static_assert(kOtherUsersPhpRuns >= 1);
inline constexpr std::string_view kLocalServerPhpSoftware = "Kestrune for PHP";

// Where a request goes, worked out from the decoded path and the query.
struct LocalServerTarget {
  std::string path;         // package path, "\" separated
  std::string path_info;    // behind the script, with its leading "/"
  std::string extension;    // of `path`, lower case, without the dot
  std::string request_uri;  // the decoded path with its leading "/"
  bool unsafe = false;      // the path would leave its root
};

// Steps of the resolution that need no script: host segments, separators, extension and path
// information. The router, the default home and the index pages come after.
LocalServerTarget ResolveLocalServerPath(std::string_view decoded_path);

// Whether `extension` (without the dot) is one of the entries of the ";"-separated list, whole
// and ignoring ASCII case (".php" matches, ".ph" does not).
bool IsLocalServerPhpExtension(std::string_view extension, std::string_view list);

class TKvrModule {
 public:
  TKvrModule(LocalServerSite& site, int port) : site_(site), port_(port) {}

  void ProcessRequest(http::Request& request, http::Response& response);

  // The CGI variables of a PHP request (local_server_php.cpp).
  TALStringsA BuildCgiVariables(const http::Request& request, const LocalServerTarget& target,
                                const std::string& query) const;

 private:
  // preset_status: the status kept when PHP sends none (404 for "404.php").
  void ServePhpRequest(http::Request& request, http::Response& response, const LocalServerTarget& target,
                       const std::string& query, int preset_status = 200);
  void RunPhp(http::Request& request, http::Response& response, const LocalServerTarget& target,
              const std::string& query, int preset_status);
  // Waits for a place to run PHP, within the other users' share when the client is another
  // user's (then `other_user` is set); false, holding nothing, when the client went away
  // meanwhile.
  bool AdmitPhp(http::Request& request, bool& other_user);
  void ServeStatic(http::Request& request, http::Response& response, const LocalServerTarget& target);
  void FinishIndexAndHome(LocalServerTarget& target, bool had_extension) const;

  LocalServerSite& site_;
  const int port_;
  // PHP runs on the connection's own thread (a hand-over would cost two wake-ups a request);
  // the gate holds the runs at once within the local share, and lets waiting requests in in the
  // order they came. Process starts happen on the pool's threads, and the FastCGI exchange
  // keeps its buffers small enough for the serving threads' small stacks.
  FirstComeGate php_gate_{kLocalServerPhpRuns, kOtherUsersPhpRuns};
};

// A short answer with a text body.
void AnswerPlain(http::Response& response, int status, std::string_view text);

}  // namespace kestrune
