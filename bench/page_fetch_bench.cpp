// End-to-end page timings: a page's own fetch loop measures a static 10 KB page, a PHP "hello"
// page and a burst of ten PHP-made resources (five style sheets, five scripts, fetched together
// as a page's head asks for them), through the packed shell and, as anchors, through nginx
// (static), nginx + php-fpm and `php -S` serving the same site to the minimal WebKit program.
// Both sides run as many PHP workers. The page reports its percentiles to a loopback listener
// here. Every server runs on loopback on a free port and is started and stopped by this
// program. Run under xvfb-run -a:
//   bench_page_fetch [--runs N] [--samples N] [--batch N]
// --batch sets how many fetches one sample averages where the page's clock is coarse (10 by
// default; the burst of ten resources takes three tenths of it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packed_shell_bench.h"

namespace {

using namespace kestrune::bench;
// Sets both the php-fpm pool size and PHP_CLI_SERVER_WORKERS, so each anchor runs as many PHP
// workers as the shell.
constexpr int kPhpWorkers = 8;  // the shell's pool keeps eight processes

// ---- The listener the page reports to: "GET /report?name=value&..." ----

class ReportListener {
 public:
  // Parses one request line. For "GET /report?static50=1.2345&failed=1 HTTP/1.1" it skips the 8
  // characters of "/report?", cuts at the space before the protocol, and yields {static50: 1.2345,
  // failed: 1}. Pairs without '=' are dropped, a repeated name keeps its last value, and lines
  // without "/report?" change nothing.
  ReportListener()
      : listener_([this](const std::string& line) {
          const size_t at = line.find("/report?");
          if (at == std::string::npos) return;
          std::map<std::string, double> values;
          std::string query = line.substr(at + 8);
          query = query.substr(0, query.find(' '));
          size_t begin = 0;
          while (begin < query.size()) {
            size_t end = query.find('&', begin);
            if (end == std::string::npos) end = query.size();
            const std::string pair = query.substr(begin, end - begin);
            const size_t eq = pair.find('=');
            if (eq != std::string::npos) values[pair.substr(0, eq)] = std::atof(pair.c_str() + eq + 1);
            begin = end + 1;
          }
          // Each report replaces the previous map as a whole, under the lock that Report and Reset
          // also take.
          std::lock_guard lock(mutex_);
          report_ = std::move(values);
        }) {}
  int port() const { return listener_.port(); }
  // Cleared before each program starts, so RunOnce never reads the report of an earlier run.
  void Reset() {
    std::lock_guard lock(mutex_);
    report_.reset();
  }
  std::optional<std::map<std::string, double>> Report() const {
    std::lock_guard lock(mutex_);
    return report_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::map<std::string, double>> report_;
  LoopbackListener listener_;  // last: it stops before what it writes to goes
};

// ---- Files and processes ----

pid_t Spawn(const std::vector<std::string>& arguments, const fs::path& log, const std::vector<std::string>& extra_env,
            const fs::path& working_folder = {}) {
  // argv and envp point into the caller's strings and into env_strings, which must outlive
  // posix_spawn.
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  // The child gets this process's whole environment, followed by extra_env.
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) env_strings.push_back(e);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets a process group of its own, with its pid as the group id, so StopGroup can
  // signal it together with its descendants.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&files, working_folder.c_str());
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path. Any failure returns -1.
  const int spawned = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return spawned == 0 ? pid : -1;
}

// Ends a process group started here and every process left below this one (the engine's
// helpers, php-cgi), then reaps them.
void StopGroup(pid_t pid) {
  // Skips pids from a failed Spawn, which are -1, and any zero.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // After SIGTERM the group leader gets up to 5 s, checked every 10 ms, before the whole group is
  // killed.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
  // Reaps every child that has already exited. With the subreaper flag set in main, this includes
  // orphaned descendants of the stopped program.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Binds port 0 on loopback so the kernel picks a port, reads it back with getsockname, then closes
// the socket and returns that number.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Tries to connect up to 200 times, 25 ms apart, so a server has about 5 s to start listening.
bool PortAnswers(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// ---- The site ----

// The page runs the three series one after another and reports their percentiles (ms) once.
std::string FetchPage(int samples, int batch) {
  // The sample count and batch are spliced into the script, and the report port comes from the
  // page's own query string. Each series runs 30 warm-up samples first. Percentiles here take p in
  // percent, so 100 samples at p99 give index 99, the slowest. For the ten-resource burst, the
  // defaults (samples 100, batch 10) give max(20, 20) = 20 samples of round(3) = 3 bursts. A fetch
  // that throws turns the whole report into failed=1.
  return R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Fetch bench</title></head><body><p id="state">running</p>
<script>
const query = new URLSearchParams(location.search);
const samples = )" +
         std::to_string(samples) + R"(;
const batch = )" +
         std::to_string(batch) +
         R"(;
let serial = 0;
function get(url) {
  return fetch(url + '?n=' + (serial++), {cache: 'no-store'}).then(r => {
    if (!r.ok) throw new Error(url + ': ' + r.status);
    return r.text();
  });
}
// Outside a cross-origin-isolated page the engine's clock ticks in whole milliseconds: there
// each sample is the mean of a batch of runs, so percentiles keep a tenth of a millisecond.
const isolated = self.crossOriginIsolated === true;
async function series(run, count, batch) {
  if (isolated) batch = 1;
  const times = [];
  for (let i = 0; i < count; ++i) {
    const start = performance.now();
    for (let b = 0; b < batch; ++b) await run();
    times.push((performance.now() - start) / batch);
  }
  return times;
}
function percentile(times, p) {
  const sorted = times.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p / 100))];
}
const resources = [];
for (let i = 0; i < 5; ++i) resources.push('style' + i + '.php', 'script' + i + '.php');
const tests = {
  static: () => get('page.htm'),
  hello: () => get('hello.php'),
  ten: () => Promise.all(resources.map(get)),
};
(async () => {
  const out = [];
  try {
    for (const [name, run] of Object.entries(tests)) {
      const burst = name === 'ten';
      await series(run, 30, 1);  // warm: processes started, caches filled
      const times = await series(run, burst ? Math.max(20, samples / 5) : samples,
                                  burst ? Math.max(1, Math.round(batch * 3 / 10)) : batch);
      out.push(name + '50=' + percentile(times, 50).toFixed(4), name + '99=' + percentile(times, 99).toFixed(4));
    }
    out.push('isolated=' + (isolated ? 1 : 0));
  } catch (e) {
    out.push('failed=1');
  }
  document.getElementById('state').textContent = out.join(' ');
  new Image().src = 'http://127.0.0.1:' + query.get('port') + '/report?' + out.join('&');
})();
</script></body></html>
)";
}

void WriteSite(const fs::path& site, int samples, int batch) {
  WriteFile(site / "fetch.htm", FetchPage(samples, batch));
  // The static page is 10 240 bytes of 'k'.
  WriteFile(site / "page.htm", std::string(10 * 1024, 'k'));
  WriteFile(site / "hello.php", "<?php echo 'Hello from PHP';");
  for (int i = 0; i < 5; ++i) {
    // Each style sheet prints a colour from dechex(i * 4000), padded on the right with zeros to
    // six digits: i = 1 gives "fa0", which becomes "fa0000".
    WriteFile(site / ("style" + std::to_string(i) + ".php"), "<?php header('Content-Type: text/css'); echo '.c" +
                                                                 std::to_string(i) + " { color: #' . str_pad(dechex(" +
                                                                 std::to_string(i) + " * 4000), 6, '0') . '; }';");
    WriteFile(site / ("script" + std::to_string(i) + ".php"),
              "<?php header('Content-Type: application/javascript'); echo 'var v" + std::to_string(i) + " = ' . " +
                  std::to_string(i) + " . ';';");
  }
}

std::optional<fs::path> PackShell(const fs::path& scratch, const fs::path& site, std::string* problem) {
  // A packing error is passed back as its message through problem, and the shell's row then prints
  // that message instead of figures.
  const fs::path packed = scratch / "fetch-publication";
  try {
    PackPublication(scratch, site, {"KESTRUNE-FETCH-BENCH", "Fetch bench"}, packed);
  } catch (const std::runtime_error& failure) {
    *problem = failure.what();
    return std::nullopt;
  }
  // After packing, any tzvint folder is removed from the site, so the nginx and php -S anchors
  // serve the site without it.
  fs::remove_all(site / "tzvint");
  return packed;
}

// ---- The servers of the anchors ----

struct Server {
  std::string label;
  int port = 0;
  // Holds every process started for the server, so all of them can be stopped even when starting
  // failed.
  std::vector<pid_t> pids;
  std::string failure;
};

Server StartNginxFpm(const fs::path& scratch, const fs::path& site) {
  // Each anchor gets its own free loopback port.
  Server server{"nginx + php-fpm", FreePort(), {}, {}};
  const fs::path folder = scratch / "nginx";
  fs::create_directories(folder);
  const std::string fpm_socket = (folder / "fpm.sock").string();
  // php-fpm runs in the foreground with a static pool of kPhpWorkers children on a unix socket in
  // the scratch folder.
  WriteFile(folder / "fpm.conf", "[global]\nerror_log = " + (folder / "fpm.log").string() +
                                     "\ndaemonize = no\n[bench]\nlisten = " + fpm_socket +
                                     "\npm = static\npm.max_children = " + std::to_string(kPhpWorkers) + "\n");
  // The "user root" line is written only when running as root. Temp paths point into the scratch
  // folder, and keepalive plus fastcgi_keep_conn keep connections to the page and to php-fpm open.
  WriteFile(folder / "nginx.conf",
            std::string(::geteuid() == 0 ? "user root;\n" : "") + "daemon off;\nworker_processes auto;\npid " +
                (folder / "nginx.pid").string() + ";\nerror_log " + (folder / "nginx.log").string() +
                ";\nevents { worker_connections 1024; }\nhttp {\n  include /etc/nginx/mime.types;\n"
                "  access_log off;\n  keepalive_requests 100000000;\n  client_body_temp_path " +
                folder.string() + ";\n  fastcgi_temp_path " + folder.string() +
                ";\n  server {\n    listen 127.0.0.1:" + std::to_string(server.port) + ";\n    root " + site.string() +
                ";\n    location ~ \\.php$ {\n      include /etc/nginx/fastcgi_params;\n"
                "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                "      fastcgi_keep_conn on;\n      fastcgi_pass unix:" +
                fpm_socket + ";\n    }\n  }\n}\n");
  // php-fpm starts first; -R lets it run as root.
  server.pids.push_back(
      Spawn({"/usr/sbin/php-fpm8.2", "-F", "-y", (folder / "fpm.conf").string(), "-R"}, folder / "fpm.out", {}));
  server.pids.push_back(Spawn({"/usr/sbin/nginx", "-c", (folder / "nginx.conf").string(), "-p", folder.string()},
                              folder / "nginx.out", {}));
  // Waits up to 2 s (100 checks, 20 ms apart) for php-fpm's socket, then checks that nginx answers
  // on its port.
  for (int i = 0; i < 100 && !fs::exists(fpm_socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!PortAnswers(server.port) || !fs::exists(fpm_socket)) server.failure = "nginx or php-fpm did not start";
  return server;
}

Server StartPhpBuiltIn(const fs::path& scratch, const fs::path& site) {
  Server server{"php -S", FreePort(), {}, {}};
  // The built-in server runs from the site folder with the site as document root, and the worker
  // count comes from the environment.
  server.pids.push_back(
      Spawn({"/usr/bin/php8.2", "-S", "127.0.0.1:" + std::to_string(server.port), "-t", site.string()},
            scratch / "php-s.log", {"PHP_CLI_SERVER_WORKERS=" + std::to_string(kPhpWorkers)}, site));
  if (!PortAnswers(server.port)) server.failure = "php -S did not start";
  return server;
}

// ---- Runs ----

struct Options {
  int runs = 3;
  int samples = 100;
  int batch = 10;
  // Each program has 300 000 ms, that is 5 minutes, to report.
  int timeout_ms = 300000;
};

std::vector<std::string> ShellEnvironment(const fs::path& scratch) {
  // HOME, the XDG folders and the runtime folder all point into scratch, so every program keeps
  // its settings and caches there.
  return {"HOME=" + (scratch / "home").string(), "XDG_CONFIG_HOME=" + (scratch / "home/.config").string(),
          "XDG_CACHE_HOME=" + (scratch / "home/.cache").string(),
          "XDG_DATA_HOME=" + (scratch / "home/.local/share").string(), "XDG_RUNTIME_DIR=" + (scratch / "r").string()};
}

// One program showing the fetch page until it reports; its figures or an empty map.
std::map<std::string, double> RunOnce(const std::vector<std::string>& argv, const fs::path& scratch,
                                      ReportListener& listener, const Options& options, std::string* failure) {
  // The last report is cleared first, so only this program's report is read.
  listener.Reset();
  const pid_t pid = Spawn(argv, scratch / "program.log", ShellEnvironment(scratch));
  if (pid <= 0) {
    *failure = "cannot start " + argv[0];
    return {};
  }
  const auto start = Clock::now();
  std::map<std::string, double> figures;
  for (;;) {
    if (auto report = listener.Report()) {
      figures = *report;
      break;
    }
    int status = 0;
    // If the program exits before reporting, it has already been reaped here, and the run fails
    // without calling StopGroup.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      *failure = "the program ended before the page reported (see " + (scratch / "program.log").string() + ")";
      return {};
    }
    // On timeout, figures stays empty, and the empty result after StopGroup marks the run as
    // failed.
    if (Clock::now() - start > std::chrono::milliseconds(options.timeout_ms)) {
      *failure = "no report in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  StopGroup(pid);
  // The page sends failed=1 when any fetch throws or gets a status that is not ok.
  if (figures.count("failed")) {
    *failure = "a fetch failed";
    return {};
  }
  return figures;
}

struct Row {
  std::string label;
  std::map<std::string, std::vector<double>> figures;  // medians over runs of each percentile
  std::string failure;
  // Returns the median of a figure's per-run values, or 0 when no run reported it.
  double Get(const std::string& key) const {
    auto found = figures.find(key);
    return found == figures.end() ? 0 : Median(found->second);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Options are read in pairs. An unknown option or an out-of-range value prints the usage and
  // ends with 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--runs" && value > 0) {
      options.runs = value;
    } else if (option == "--samples" && value >= 20) {
      options.samples = value;
    } else if (option == "--batch" && value >= 1 && value <= 1000) {
      options.batch = value;
    } else {
      std::fprintf(stderr, "usage: bench_page_fetch [--runs N] [--samples N>=20] [--batch 1..1000]\n");
      return 2;
    }
  }
  // An even argc means an option without a value: "--runs 5 --batch" has argc 4, and its last word
  // is never read by the loop.
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: bench_page_fetch [--runs N] [--samples N>=20] [--batch 1..1000]\n");
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_page_fetch: no DISPLAY; run it under xvfb-run -a\n");
    return 2;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::optional<fs::path> made = MakeScratch("kpf");
  if (!made) return 1;
  const fs::path scratch = *made;

  ReportListener listener;
  const fs::path site = scratch / "site";
  WriteSite(site, options.samples, options.batch);
  std::string problem;
  // Packing runs before the servers start, so they serve the site as it is after tzvint is
  // removed.
  const std::optional<fs::path> packed = PackShell(scratch, site, &problem);
  Server nginx = StartNginxFpm(scratch, site);
  Server php_builtin = StartPhpBuiltIn(scratch, site);

  // The listener's port travels in the page's query string, which is how the page knows where to
  // report.
  const std::string page_query = "fetch.htm?port=" + std::to_string(listener.port());
  // A row starts with any setup failure. The run lambda skips a failed row, so the first failed
  // run ends that row's runs.
  Row shell_row{"shell", {}, packed ? "" : problem};
  Row nginx_row{nginx.label, {}, nginx.failure};
  Row php_row{php_builtin.label, {}, php_builtin.failure};
  auto run = [&](Row& row, const std::vector<std::string>& program) {
    if (!row.failure.empty()) return;
    std::string failure;
    auto figures = RunOnce(program, scratch, listener, options, &failure);
    if (figures.empty()) {
      row.failure = failure;
      return;
    }
    // Each key collects one value per successful run, and Row::Get takes their median.
    for (const auto& [key, value] : figures) row.figures[key].push_back(value);
  };
  // Rounds alternate the programs, so load from others on the machine falls on all of them.
  for (int round = 0; round < options.runs; ++round) {
    if (packed)
      run(shell_row, {packed->string(), "apiid", "0", "page", "http://kestrune.invalid/" + page_query, "main"});
    run(nginx_row, {KESTRUNE_MINIMAL_WEBKIT, "http://127.0.0.1:" + std::to_string(nginx.port) + "/" + page_query});
    run(php_row, {KESTRUNE_MINIMAL_WEBKIT, "http://127.0.0.1:" + std::to_string(php_builtin.port) + "/" + page_query});
  }
  for (pid_t pid : nginx.pids) StopGroup(pid);
  for (pid_t pid : php_builtin.pids) StopGroup(pid);

  // The single-fetch wording is used only when the shell and nginx both report a
  // cross-origin-isolated page.
  const bool isolated = shell_row.Get("isolated") > 0 && nginx_row.Get("isolated") > 0;
  // (batch * 3 + 5) / 10 matches the page's Math.round(batch * 3 / 10): a batch of 10 gives 35 /
  // 10 = 3, and a batch of 5 gives 2.
  const std::string sampling = isolated ? "one fetch (burst) per sample"
                                        : "a sample is the mean of " + std::to_string(options.batch) + " fetches (" +
                                              std::to_string(std::max(1, (options.batch * 3 + 5) / 10)) +
                                              " bursts): the page's clock ticks in whole ms";
  std::printf("page fetch loop, medians of %d runs, %d samples each, ms; %s\n", options.runs, options.samples,
              sampling.c_str());
  std::printf("%-16s | %9s %9s | %9s %9s | %9s %9s\n", "server", "static p50", "p99", "hello p50", "p99", "ten p50",
              "p99");
  for (const Row* row : {&shell_row, &nginx_row, &php_row}) {
    if (!row->failure.empty()) {
      std::printf("%-16s | n/a: %s\n", row->label.c_str(), row->failure.c_str());
      continue;
    }
    std::printf("%-16s | %9.3f %9.3f | %9.3f %9.3f | %9.3f %9.3f\n", row->label.c_str(), row->Get("static50"),
                row->Get("static99"), row->Get("hello50"), row->Get("hello99"), row->Get("ten50"), row->Get("ten99"));
  }
  if (shell_row.failure.empty() && nginx_row.failure.empty()) {
    // A missing or zero anchor figure gives a ratio of 0 instead of a division by zero.
    auto ratio = [&](const Row& anchor, const char* key) {
      const double a = anchor.Get(key);
      return a > 0 ? shell_row.Get(key) / a : 0.0;
    };
    std::printf(
        "shell / nginx (+ php-fpm), p50 (p99):  static %.2fx (%.2fx) goal <= 1.0x;  hello %.2fx (%.2fx) goal "
        "<= 1.1x (1.5x);  ten resources %.2fx (%.2fx) goal <= 1.3x (2.0x)\n",
        ratio(nginx_row, "static50"), ratio(nginx_row, "static99"), ratio(nginx_row, "hello50"),
        ratio(nginx_row, "hello99"), ratio(nginx_row, "ten50"), ratio(nginx_row, "ten99"));
    if (php_row.failure.empty())
      std::printf("shell / php -S, p50:  static %.2fx;  hello %.2fx;  ten resources %.2fx\n",
                  ratio(php_row, "static50"), ratio(php_row, "hello50"), ratio(php_row, "ten50"));
  }
  std::error_code ignored;
  // The error_code overload means a cleanup failure never throws at exit.
  fs::remove_all(scratch, ignored);
  return 0;
}
