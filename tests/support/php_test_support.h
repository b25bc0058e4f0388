// Shared pieces of the PHP tests: a private run folder, a working folder, and CGI variables for
// a fixture script.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "php/named_pipe_fastcgi_runner_engine.h"
#include "php/server_variables.h"
#include "support/wait_until.h"

namespace kestrune::test {

inline std::string FixtureFolder() { return std::string(KESTRUNE_SOURCE_DIR) + "/tests/php/fixtures"; }

inline std::string SystemPhpCgi() {
  for (const char* candidate : {"/usr/bin/php-cgi8.2", "/usr/bin/php-cgi"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return "/usr/bin/php-cgi";
}

// A fresh 0700 folder removed at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-php-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::chmod(path_.c_str(), 0700);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Process options for the fixture docroot, with short time limits.
inline PhpProcessOptions FixtureOptions(const std::string& run_folder) {
  PhpProcessOptions options;
  options.interpreter.path = SystemPhpCgi();
  options.run_folder = run_folder;
  options.working_folder = FixtureFolder();
  options.exchange.ipc_server_name = "KVRShared-test";
  options.exchange.data_folder = FixtureFolder() + "/";
  options.terminate_grace = std::chrono::milliseconds(500);
  // One serving process per start, so that a start lives one process's limit and the pool's
  // tests see each replacement as a start of its own.
  options.connections_per_start = 1;
  return options;
}

// The same, with php-cgi running in `working_folder` (where it finds a php-cgi-fcgi.ini).
inline PhpProcessOptions FixtureOptions(const std::string& run_folder, const std::string& working_folder) {
  PhpProcessOptions options = FixtureOptions(run_folder);
  options.working_folder = working_folder;
  return options;
}

// Options whose php-cgi starts only once the file `gate` exists: until then a start waits in its
// readiness probe, for as long as the test wants. The wrapper script goes into `folder`.
inline PhpProcessOptions GatedStartOptions(const std::string& run_folder, const std::string& folder,
                                           const std::string& gate) {
  PhpProcessOptions options = FixtureOptions(run_folder);
  options.interpreter.path = folder + "/gated-php-cgi";
  std::ofstream(options.interpreter.path)
      << "#!/bin/sh\nwhile [ ! -e \"$KESTRUNE_TEST_GATE\" ]; do sleep 0.01; done\nexec " << SystemPhpCgi() << "\n";
  ::chmod(options.interpreter.path.c_str(), 0700);
  options.extra_environment.push_back("KESTRUNE_TEST_GATE=" + gate);
  return options;
}

// The CGI variables that run `script` of the fixture docroot.
inline TALStringsA ScriptVariables(const std::string& script, const std::string& query = "",
                                   const std::string& method = "GET") {
  TALStringsA variables;
  variables.Set("REQUEST_METHOD", method);
  variables.Set("SCRIPT_FILENAME", FixtureFolder() + "/" + script);
  variables.Set("SCRIPT_NAME", "/" + script);
  variables.Set("DOCUMENT_ROOT", FixtureFolder());
  variables.Set("REQUEST_URI", "/" + script + (query.empty() ? "" : "?" + query));
  variables.Set("QUERY_STRING", query);
  variables.Set("SERVER_PROTOCOL", "HTTP/1.0");
  variables.Set("SERVER_NAME", "localhost");
  variables.Set("REMOTE_ADDR", "127.0.0.1");
  return variables;
}

// The value of the line "NAME=value" of a page that lists its variables; "(missing)" without one.
inline std::string CgiLine(const std::string& body, const std::string& name) {
  const std::string key = name + "=";
  for (size_t at = 0; at < body.size();) {
    const size_t end = body.find('\n', at);
    const std::string line = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "(missing)";
}

// True while a process of that id exists (a zombie counts as gone: it has ended).
inline bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = std::fopen(stat_path.c_str(), "r");
  if (!file) return false;
  char state = '?';
  int ignored_pid;
  char name[256];
  bool read = std::fscanf(file, "%d (%255[^)]) %c", &ignored_pid, name, &state) == 3;
  std::fclose(file);
  return read && state != 'Z' && state != 'X';
}

// Waits until the process has ended: a process killed by another (php-cgi's forked ones, when
// their group is killed) ends a moment after the signal. False after a minute.
inline bool ProcessEnds(pid_t pid) {
  return testing::WaitUntil([pid] { return !ProcessAlive(pid); });
}

}  // namespace kestrune::test
