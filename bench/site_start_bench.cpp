// Site-size benchmark of the start and the close: the packed shell with a real data folder beside
// it and a site of 20, 2,000 or 20,000 files (PHP, templates, styles, all written into the data
// folder), timed from process start to the first PHP page's load-finished and from SIGTERM to the
// shell's exit. The first start finds the data folder empty; the later ones find what the runs
// before them left; an update start is one of a newer package (one file of the site changed)
// after a later start of the older one. Each row is compared with the smallest site's. Run under
// xvfb-run -a:
//   bench_site_start [--runs N] [--files N,N,...] [--timeout-ms MS] [--keep]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packed_shell_bench.h"

namespace {

using namespace kestrune::bench;

// The packed shell in <scratch>/pub-N<variant>/, its site an application tree of 30 files to a
// folder (about 2 KB each) beside a PHP home page that pings the listener once it has loaded. The
// variant "-update" changes one file of the tree.
fs::path PackShell(const fs::path& scratch, int files, int port, const std::string& variant = {}) {
  const fs::path site = scratch / ("site-" + std::to_string(files) + variant);
  WriteFile(site / "index.php",
            "<?php header('Content-Type: text/html; charset=utf-8'); ?><!DOCTYPE html>\n<html><head>"
            "<title>Site start bench</title></head><body><h1><?php echo 'PHP answered'; ?></h1><script>\n"
            "window.addEventListener('load', function () { new Image().src = 'http://127.0.0.1:" +
                std::to_string(port) + "/loaded?t=' + Date.now(); });\n</script></body></html>\n");
  WriteApplicationTree(site, 1, files, variant);
  const fs::path packed = scratch / ("pub-" + std::to_string(files) + variant) / "site-bench";
  fs::create_directories(packed.parent_path() / "Data");
  PackPublication(scratch, site, {"KESTRUNE-SITE-BENCH", "Site start bench"}, packed);
  return packed;
}

struct Timing {
  double start_ms = 0;
  double close_ms = 0;
};

class Bench {
 public:
  Bench(fs::path scratch, int timeout_ms) : scratch_(std::move(scratch)), timeout_ms_(timeout_ms) {}

  // One start to the page's load-finished, then SIGTERM to the shell alone and its exit.
  Timing Run(const fs::path& program, const std::string& log_name) {
    listener_.Reset();
    const std::vector<std::string> args{
        program.string(), "apiid", "0", "page", "http://kestrune.invalid/index.php", "main"};
    const auto env = Environment();
    const std::string log = (scratch_ / log_name).string();
    const Clock::time_point start = Clock::now();
    const pid_t pid = SpawnLogged(args, env, log);

    Timing timing;
    while (true) {
      if (auto loaded = listener_.LoadedAt()) {
        timing.start_ms = MsSince(start, *loaded);
        break;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error("the shell ended early, see " + log);
      if (Clock::now() - start > std::chrono::milliseconds(timeout_ms_)) {
        kill(pid, SIGKILL);
        EndLeftovers();
        throw std::runtime_error("no load-finished in time, see " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Clock::time_point stop = Clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (Clock::now() - stop > std::chrono::milliseconds(timeout_ms_)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        EndLeftovers();
        throw std::runtime_error("the shell did not end on SIGTERM, see " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    timing.close_ms = MsSince(stop, Clock::now());
    EndLeftovers();
    return timing;
  }

  int port() const { return listener_.port(); }

 private:
  std::vector<std::string> Environment() const {
    auto env = ScratchEnvironment(scratch_);
    return EnvironmentList(env);
  }

  LoadedListener listener_;
  fs::path scratch_;
  int timeout_ms_;
};

double Fastest(std::vector<double> values) { return *std::min_element(values.begin(), values.end()); }

// The data folder as a first start finds it: empty.
void EmptyFolder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

struct Row {
  int files = 0;
  std::vector<double> first_start, first_close, later_start, later_close, update_start;
};

// Puts the program packed at from where the runs start it (beside their data folder).
void PlaceProgram(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int timeout_ms = 120000;
  bool keep = false;
  std::vector<int> counts{20, 2000, 20000};
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--keep") {
      keep = true;
      continue;
    }
    if (option == "--runs" && std::atoi(value) > 0) {
      runs = std::atoi(value);
    } else if (option == "--timeout-ms" && std::atoi(value) > 0) {
      timeout_ms = std::atoi(value);
    } else if (option == "--files") {
      counts.clear();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        if (std::atoi(item.c_str()) > 0) counts.push_back(std::atoi(item.c_str()));
      if (counts.empty()) counts.push_back(20);
    } else {
      std::cerr << "usage: bench_site_start [--runs N] [--files N,N,...] [--timeout-ms MS] [--keep]\n";
      return 2;
    }
    ++i;
  }
  if (!std::getenv("DISPLAY")) {
    std::cerr << "bench_site_start: no DISPLAY; run it under xvfb-run -a\n";
    return 2;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::optional<fs::path> made = MakeScratch("kss");
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch = *made;

  std::vector<Row> rows;
  try {
    Bench bench(scratch, timeout_ms);
    // Each site runs from <scratch>/pub-N/site-bench, its older or its newer package copied there.
    std::vector<fs::path> programs, older, newer;
    for (int files : counts) {
      older.push_back(PackShell(scratch, files, bench.port(), "-older"));
      newer.push_back(PackShell(scratch, files, bench.port(), "-update"));
      programs.push_back(scratch / ("pub-" + std::to_string(files)) / "site-bench");
      fs::create_directories(programs.back().parent_path() / "Data");
      PlaceProgram(older.back(), programs.back());
    }
    // One unmeasured start first: the shell's runtime archive unpacked, its files in the page cache.
    bench.Run(programs.front(), "warmup.log");
    for (size_t c = 0; c < counts.size(); ++c) {
      Row row;
      row.files = counts[c];
      const fs::path data = programs[c].parent_path() / "Data";
      const std::string name = "shell-" + std::to_string(counts[c]);
      for (int i = 0; i < runs; ++i) {
        EmptyFolder(data);
        PlaceProgram(older[c], programs[c]);
        sync();
        const Timing first = bench.Run(programs[c], name + "-first.log");
        row.first_start.push_back(first.start_ms);
        row.first_close.push_back(first.close_ms);
        const Timing later = bench.Run(programs[c], name + "-later.log");
        row.later_start.push_back(later.start_ms);
        row.later_close.push_back(later.close_ms);
        PlaceProgram(newer[c], programs[c]);
        sync();
        row.update_start.push_back(bench.Run(programs[c], name + "-update.log").start_ms);
      }
      rows.push_back(row);
    }
  } catch (const std::exception& failure) {
    std::cerr << "bench_site_start: " << failure.what() << "\nlogs and fixtures: " << scratch << "\n";
    return 1;
  }

  std::printf(
      "Start to the first PHP page's load-finished and close (SIGTERM to exit), real data folder;\n"
      "%d runs each; a first start finds the data folder empty, a later one what the run\n"
      "before it left; close1 follows a first start, close2 a later one; an update start runs a\n"
      "newer package (one file changed) after a later start. Ratios against the %d-file site.\n\n",
      runs, rows.front().files);
  // Medians, and the fastest runs (the least disturbed by other load on the machine) beside them.
  const Row& base = rows.front();
  for (const auto& [title, pick] :
       {std::pair<const char*, double (*)(std::vector<double>)>{"median", Median}, {"fastest", Fastest}}) {
    std::printf("%s\n%8s  %10s  %10s  %10s  %10s  %10s  %8s  %8s  %8s  %8s  %8s\n", title, "files", "first ms",
                "later ms", "close1 ms", "close2 ms", "update ms", "first", "later", "close1", "close2", "update");
    for (const Row& row : rows)
      std::printf("%8d  %10.1f  %10.1f  %10.1f  %10.1f  %10.1f  %7.2fx  %7.2fx  %7.2fx  %7.2fx  %7.2fx\n", row.files,
                  pick(row.first_start), pick(row.later_start), pick(row.first_close), pick(row.later_close),
                  pick(row.update_start), pick(row.first_start) / pick(base.first_start),
                  pick(row.later_start) / pick(base.later_start), pick(row.first_close) / pick(base.first_close),
                  pick(row.later_close) / pick(base.later_close), pick(row.update_start) / pick(base.update_start));
  }
  const Row& largest = rows.back();
  const bool met = Median(largest.later_start) <= 1.2 * Median(base.later_start) &&
                   Median(largest.later_close) <= 1.2 * Median(base.later_close);
  std::printf("\ngoal: from the second start on, %d files within 1.20x of %d, start and close (%s)\n", largest.files,
              base.files, met ? "met" : "not met");
  if (keep) {
    std::printf("logs and fixtures: %s\n", scratch.c_str());
  } else {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }
  return 0;
}
