// Start-up benchmark: time from process start to the page's load-finished and peak memory (PSS
// of the process and every process it starts, the engine's web and network processes among
// them) for a minimal WebKitGTK program (as WebKit sets itself up, and with hardware
// acceleration off as the shell's default engine set-up has it) and for the packed shell, side by
// side in one run.
// The page's onload requests /loaded from a loopback listener here, so neither program needs a
// hook of ours. Run under xvfb-run -a:
//   bench_startup [--runs N] [--settle-ms MS] [--timeout-ms MS] [--site-files N] [--keep]
// With --site-files N a second shell carries N more site files (PHP, templates, styles, all of
// them written into the data folder at start, as kvr-pack marks them by default) and its row is
// compared with the plain shell's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packed_shell_bench.h"

namespace {

using namespace kestrune::bench;

// The shell against the minimal program: start to load-finished, and peak PSS.
constexpr double kTimeGoal = 1.05;
constexpr double kMemoryGoal = 1.0;

// ---- Processes: the tree below a process and its proportional memory ----

// Pss in kB from smaps_rollup; 0 for a process that is gone.
long PssKb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value;
  std::string unit;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> value;
      return value;
    }
    std::getline(rollup, unit);
  }
  return 0;
}

std::string CommandName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// CPU time in seconds that the php-cgi processes below `root` have used, with the processes
// they have reaped.
double PhpCpuSeconds(pid_t root) {
  unsigned long long ticks = 0;
  for (pid_t p : TreeOf(root)) {
    if (CommandName(p).rfind("php-cgi", 0) != 0) continue;
    std::ifstream stat_file("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Fields 3 to 13, then utime, stime, cutime, cstime.
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    unsigned long long utime = 0, stime = 0;
    long long cutime = 0, cstime = 0;
    if (fields >> utime >> stime >> cutime >> cstime)
      ticks += utime + stime + static_cast<unsigned long long>(std::max(0LL, cutime) + std::max(0LL, cstime));
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPUs this process may run on (the bench pinned with taskset runs on those).
int CpusToRunOn() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// ---- One measured start ----

struct Program {
  std::string label;
  std::vector<std::string> argv;
};

struct RunResult {
  bool loaded = false;
  double ms = 0;
  double peak_pss_mib = 0;
  // PHP's CPU time until load-finished, as a share of all the CPUs' time meanwhile.
  double php_core_share = 0;
  std::set<std::string> processes;  // command names seen
  std::string failure;
};

struct Options {
  int runs = 5;
  int settle_ms = 1500;
  int timeout_ms = 30000;
  int site_files = 0;
};

class Bench {
 public:
  Bench(const Options& options, fs::path scratch) : options_(options), scratch_(std::move(scratch)) {}

  std::vector<std::string> Environment() const {
    // Both programs keep their data, caches and sockets in the bench's own folders.
    auto env = ScratchEnvironment(scratch_);
    return EnvironmentList(env);
  }

  // Memory is sampled only when asked: walking /proc costs CPU that a timed start would feel.
  RunResult Run(const Program& program, LoadedListener& listener, const std::string& log_name, bool sample_memory) {
    RunResult result;
    listener.Reset();
    std::vector<char*> argv;
    for (const auto& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto env_strings = Environment();
    std::vector<char*> envp;
    for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string log = (scratch_ / log_name).string();
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);

    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
      result.failure = std::string("cannot start: ") + std::strerror(spawned);
      return result;
    }

    long peak_kb = 0;
    std::optional<Clock::time_point> settle_until;
    std::optional<int> exit_status;
    std::vector<pid_t> tree;
    Clock::time_point tree_read_at;
    while (true) {
      if (sample_memory) {
        // The tree is read again every 100 ms; the memory of the known processes every 20 ms.
        if (tree.empty() || Clock::now() - tree_read_at > std::chrono::milliseconds(100)) {
          tree = TreeOf(pid);
          tree_read_at = Clock::now();
          for (pid_t p : tree)
            if (auto name = CommandName(p); !name.empty()) result.processes.insert(name);
        }
        long total = 0;
        for (pid_t p : tree) total += PssKb(p);
        peak_kb = std::max(peak_kb, total);
      }
      const auto now = Clock::now();
      if (!settle_until) {
        if (auto loaded = listener.LoadedAt()) {
          result.loaded = true;
          result.ms = std::chrono::duration<double, std::milli>(*loaded - start).count();
          if (!sample_memory) result.php_core_share = PhpCpuSeconds(pid) / (result.ms / 1000.0 * CpusToRunOn());
          settle_until = now + std::chrono::milliseconds(sample_memory ? options_.settle_ms : 0);
        }
      }
      if (settle_until && now >= *settle_until) break;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exit_status = status;
        break;
      }
      if (now - start > std::chrono::milliseconds(options_.timeout_ms)) {
        result.failure = "no load-finished within " + std::to_string(options_.timeout_ms) + " ms";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(sample_memory ? 20 : 5));
    }
    result.peak_pss_mib = static_cast<double>(peak_kb) / 1024.0;
    if (exit_status && !result.loaded) {
      const int s = *exit_status;
      result.failure = WIFEXITED(s) ? "exited with status " + std::to_string(WEXITSTATUS(s)) + " before load-finished"
                                    : "ended by signal " + std::to_string(WTERMSIG(s));
      result.failure += LastLogLine(log);
    }
    Stop(pid, exit_status.has_value());
    return result;
  }

 private:
  static std::string LastLogLine(const std::string& log) {
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    return last.empty() ? "" : " (last output: " + last + ")";
  }

  // Ends the program and every process below it (this process is their subreaper, so the
  // engine's processes come back here to be reaped), then waits until all are gone.
  void Stop(pid_t pid, bool already_reaped) {
    std::vector<pid_t> tree = already_reaped ? std::vector<pid_t>{} : TreeOf(pid);
    for (pid_t p : TreeOf(getpid()))
      if (p != getpid() && std::find(tree.begin(), tree.end(), p) == tree.end()) tree.push_back(p);
    for (pid_t p : tree) kill(p, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (TreeOf(getpid()).size() <= 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t p : TreeOf(getpid()))
      if (p != getpid()) kill(p, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
  }

  Options options_;
  fs::path scratch_;
};

// ---- Fixtures: the page, the packed shell ----

std::string PageText(int port) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>Start-up bench</title>\n"
         "<style>body{font-family:sans-serif;margin:2em;background:#fff}h1{color:#246}</style>\n"
         "</head>\n<body>\n<h1>Start-up bench</h1>\n<p>One page, loaded once.</p>\n<script>\n"
         "window.addEventListener('load', function () {\n"
         "  new Image().src = 'http://127.0.0.1:" +
         std::to_string(port) + "/loaded?t=' + Date.now();\n});\n</script>\n</body>\n</html>\n";
}

// A copy of the shell without the start-up progress dialog, with the page packed as its site and
// the scripts of a compiled publication.
std::optional<fs::path> PackShell(const fs::path& scratch, const std::string& page, std::string* problem,
                                  int extra_files = 0) {
  const std::string suffix = extra_files > 0 ? "-" + std::to_string(extra_files) : "";
  const fs::path site = scratch / ("site" + suffix);
  WriteFile(site / "index.htm", page);
  // The same page made by PHP (text outside PHP's tags is echoed as it is): its first request
  // waits for php-cgi's start.
  WriteFile(site / "first.php", page);
  WriteApplicationTree(site, 0, extra_files);
  const fs::path packed = scratch / ("bench-publication" + suffix);
  try {
    PackPublication(scratch, site, {"KESTRUNE-BENCH", "Start-up bench"}, packed);
  } catch (const std::runtime_error& failure) {
    *problem = failure.what();
    return std::nullopt;
  }
  return packed;
}

struct Row {
  std::string label;
  std::vector<double> ms, mib;
  std::set<std::string> processes;
  std::string failure;
  std::vector<double> php_share;
  bool ok() const { return failure.empty() && !ms.empty(); }
};

void PrintRow(const Row& row) {
  std::printf("%-16s", row.label.c_str());
  if (!row.ok()) {
    std::printf("  n/a: %s\n", row.failure.c_str());
    return;
  }
  std::printf("  %9.1f  %9.1f  %9.1f  %11.1f  %11.1f   ", Median(row.ms),
              *std::min_element(row.ms.begin(), row.ms.end()), *std::max_element(row.ms.begin(), row.ms.end()),
              Median(row.mib), *std::max_element(row.mib.begin(), row.mib.end()));
  bool first = true;
  for (const auto& p : row.processes) {
    std::printf("%s%s", first ? "" : ",", p.c_str());
    first = false;
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const int value = i + 1 < argc ? std::atoi(argv[i + 1]) : -1;
    if (option == "--keep") {
      keep = true;
      continue;
    }
    if (option == "--runs" && value > 0)
      options.runs = value;
    else if (option == "--settle-ms" && value >= 0)
      options.settle_ms = value;
    else if (option == "--timeout-ms" && value > 0)
      options.timeout_ms = value;
    else if (option == "--site-files" && value > 0)
      options.site_files = value;
    else {
      std::cerr << "usage: bench_startup [--runs N] [--settle-ms MS] [--timeout-ms MS] [--site-files N] [--keep]\n";
      return 2;
    }
    ++i;
  }
  if (!std::getenv("DISPLAY")) {
    std::cerr << "bench_startup: no DISPLAY; run it under xvfb-run -a\n";
    return 2;
  }
  // Orphaned engine processes are reparented here, so each run ends with none left behind.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  const std::optional<fs::path> made = MakeScratch("ksb");
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch = *made;

  LoadedListener listener;
  const std::string page = PageText(listener.port());
  WriteFile(scratch / "page/index.htm", page);
  Bench bench(options, scratch);

  Row minimal{"minimal WebKit", {}, {}, {}, {}, {}};
  Row minimal_no_gpu{"minimal, no GPU", {}, {}, {}, {}, {}};
  Row shell{"shell", {}, {}, {}, {}, {}};
  const std::string page_file = (scratch / "page/index.htm").string();
  const Program minimal_program{"minimal", {KESTRUNE_MINIMAL_WEBKIT, page_file}};
  const Program minimal_no_gpu_program{"minimal-no-gpu", {KESTRUNE_MINIMAL_WEBKIT, "--no-gpu", page_file}};
  Row php_shell{"shell, PHP page", {}, {}, {}, {}, {}};
  std::optional<Program> shell_program, php_shell_program;
  std::string problem;
  if (auto packed = PackShell(scratch, page, &problem)) {
    shell_program =
        Program{"shell", {packed->string(), "apiid", "0", "page", "http://kestrune.invalid/index.htm", "main"}};
    php_shell_program =
        Program{"shell-php", {packed->string(), "apiid", "0", "page", "http://kestrune.invalid/first.php", "main"}};
  } else {
    shell.failure = problem;
    php_shell.failure = problem;
  }
  Row big_shell{"shell, " + std::to_string(options.site_files) + " files", {}, {}, {}, {}, {}};
  std::optional<Program> big_shell_program;
  if (options.site_files > 0) {
    if (auto packed = PackShell(scratch, page, &problem, options.site_files))
      big_shell_program =
          Program{"shell-big", {packed->string(), "apiid", "0", "page", "http://kestrune.invalid/index.htm", "main"}};
    else
      big_shell.failure = problem;
  }

  // One unmeasured start of each first: files in the page cache, the shell's runtime archive
  // unpacked (a warm start).
  // Each round starts each program twice: once timed, once with its memory sampled.
  auto round = [&](Row& row, const Program& program, const std::string& name) {
    const RunResult timed = bench.Run(program, listener, name + ".log", false);
    const RunResult sampled = timed.loaded ? bench.Run(program, listener, name + "-memory.log", true) : timed;
    for (const RunResult* r : {&timed, &sampled}) {
      if (!r->loaded) {
        if (row.failure.empty()) row.failure = r->failure.empty() ? "no load-finished" : r->failure;
        return;
      }
    }
    row.ms.push_back(timed.ms);
    row.php_share.push_back(timed.php_core_share);
    row.mib.push_back(sampled.peak_pss_mib);
    row.processes.insert(sampled.processes.begin(), sampled.processes.end());
  };
  bench.Run(minimal_program, listener, "minimal-warmup.log", false);
  bench.Run(minimal_no_gpu_program, listener, "minimal-no-gpu-warmup.log", false);
  if (shell_program) {
    const RunResult warm = bench.Run(*shell_program, listener, "shell-warmup.log", false);
    if (!warm.loaded) shell.failure = warm.failure;
  }
  if (php_shell_program) {
    const RunResult warm = bench.Run(*php_shell_program, listener, "shell-php-warmup.log", false);
    if (!warm.loaded) php_shell.failure = warm.failure;
  }
  if (big_shell_program) {
    const RunResult warm = bench.Run(*big_shell_program, listener, "shell-big-warmup.log", false);
    if (!warm.loaded) big_shell.failure = warm.failure;
  }
  for (int i = 0; i < options.runs; ++i) {
    round(minimal, minimal_program, "minimal");
    round(minimal_no_gpu, minimal_no_gpu_program, "minimal-no-gpu");
    if (shell_program && shell.failure.empty()) round(shell, *shell_program, "shell");
    if (php_shell_program && php_shell.failure.empty()) round(php_shell, *php_shell_program, "shell-php");
    if (big_shell_program && big_shell.failure.empty()) round(big_shell, *big_shell_program, "shell-big");
  }

  std::printf(
      "Start-up to the page's load-finished, and peak PSS of the program with its engine processes;\n"
      "warm start, %d timed and %d sampled starts each, alternating; memory sampled until %d ms\n"
      "after load-finished.\n\n",
      options.runs, options.runs, options.settle_ms);
  std::printf("%-16s  %9s  %9s  %9s  %11s  %11s   %s\n", "program", "median ms", "min ms", "max ms", "median MiB",
              "max MiB", "processes");
  PrintRow(minimal);
  PrintRow(minimal_no_gpu);
  PrintRow(shell);
  PrintRow(php_shell);
  if (options.site_files > 0) PrintRow(big_shell);
  // The goal is against the minimal program as it stands; the second line compares with the
  // same program rendering without hardware acceleration, as the shell does by default.
  bool goal_met = false;
  for (const Row* base : {&minimal, &minimal_no_gpu}) {
    const std::string label = base == &minimal ? "shell / minimal" : "shell / no GPU";
    if (!base->ok() || !shell.ok()) {
      std::printf("%-16s  n/a\n", label.c_str());
      continue;
    }
    const double time_ratio = Median(shell.ms) / Median(base->ms);
    const double memory_ratio = Median(shell.mib) / Median(base->mib);
    if (base == &minimal) goal_met = time_ratio <= kTimeGoal && memory_ratio <= kMemoryGoal;
    // The fastest starts, less disturbed by other load on the machine, beside the medians.
    const double min_time_ratio =
        *std::min_element(shell.ms.begin(), shell.ms.end()) / *std::min_element(base->ms.begin(), base->ms.end());
    std::printf("%-16s  %8.2fx  %8.2fx  %20.2fx", label.c_str(), time_ratio, min_time_ratio, memory_ratio);
    if (base == &minimal)
      std::printf("   goal: time %.2fx, memory %.2fx or less (%s)", kTimeGoal, kMemoryGoal,
                  goal_met ? "met" : "not met");
    std::printf("\n");
  }
  if (options.site_files > 0) {
    if (big_shell.ok() && shell.ok())
      std::printf("%-16s  %8.2fx  %8.2fx  %20.2fx\n", "big / shell", Median(big_shell.ms) / Median(shell.ms),
                  *std::min_element(big_shell.ms.begin(), big_shell.ms.end()) /
                      *std::min_element(shell.ms.begin(), shell.ms.end()),
                  Median(big_shell.mib) / Median(shell.mib));
    else
      std::printf("%-16s  n/a\n", "big / shell");
  }
  // The first PHP answer waits for one php-cgi start: the same page made by PHP against the file.
  if (php_shell.ok() && shell.ok())
    std::printf("%-16s  %8.2fx  %8.2fx  %20.2fx\n", "PHP page / page", Median(php_shell.ms) / Median(shell.ms),
                *std::min_element(php_shell.ms.begin(), php_shell.ms.end()) /
                    *std::min_element(shell.ms.begin(), shell.ms.end()),
                Median(php_shell.mib) / Median(shell.mib));
  else
    std::printf("%-16s  n/a\n", "PHP page / page");
  // What PHP took of the CPUs before the page that needs none had loaded.
  if (shell.ok() && !shell.php_share.empty())
    std::printf("%-16s  PHP's share of the %d CPUs before load-finished: median %.1f %%, max %.1f %%\n", "shell",
                CpusToRunOn(), 100 * Median(shell.php_share),
                100 * *std::max_element(shell.php_share.begin(), shell.php_share.end()));
  // The programs' output and the fixtures stay for a look when asked or when a start failed.
  if (keep || !minimal.ok() || !minimal_no_gpu.ok() || !shell.ok()) {
    std::printf("\nlogs and fixtures: %s\n", scratch.c_str());
  } else {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }
  return minimal.ok() ? 0 : 1;
}
