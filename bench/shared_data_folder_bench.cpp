// The data folder's share of a start and a close, without the window and PHP around it: a run of
// the virtual environment joins a real data folder, puts a site of 20, 2,000 or 20,000 files of
// about 2 KB there (written by a first start into an empty folder, taken as they are by a later
// one), and closes. Every time is the median of several runs; beside them, what a later start
// costs per file and against a first one (the anchor: what every start cost when each wrote
// the whole site). The whole start, with the window and PHP, is bench_site_start's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/files/run_folder.h"
#include "platform/virt/disk_virtual_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;  // NOLINT(google-build-using-namespace)
using Clock = std::chrono::steady_clock;

constexpr uint8_t kImage[] = {'M', 'Z', 0, 0};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Times {
  double start_ms = 0;
  double close_ms = 0;
  size_t written = 0;
};

// One run: join, the site's files (each used as it is when a run of the package left it, else
// written), close.
Times OneRun(const fs::path& runtime, const fs::path& data, const std::vector<fs::path>& files,
             const std::string& text) {
  Times times;
  const auto start = Clock::now();
  os::RunFolder run = os::RunFolder::Create(runtime);
  virt::DiskVirtualEnvironment environment(run.path());
  if (!environment.Init(kImage) || !environment.ShareFolder(data, "bench-package")) {
    std::fprintf(stderr, "the data folder cannot be shared\n");
    std::exit(1);
  }
  for (const fs::path& file : files) {
    virt::VirtualFileOptions options;
    options.lasting_key = file.filename().string();
    if (environment.ReuseVirtualFile(file, options)) continue;
    if (!virt::WriteVirtualFile(environment, file,
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                options)) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      std::exit(1);
    }
    ++times.written;
  }
  const auto closing = Clock::now();
  times.start_ms = Ms(closing - start);
  environment.Close();
  run.Remove();
  times.close_ms = Ms(Clock::now() - closing);
  return times;
}

}  // namespace

// bench_shared_data_folder [N...]: the site sizes (20, 2000 and 20000 unless given).
int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i)
    if (std::atoi(argv[i]) > 0) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {20, 2000, 20000};
  char scratch_template[] = "/tmp/kdf-XXXXXX";
  if (!mkdtemp(scratch_template)) return 1;
  const fs::path scratch = scratch_template;
  const fs::path runtime = scratch / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  std::string text;
  while (text.size() < 2048) text += "$value = 'some text of the module';\n";

  std::printf("%8s  %9s  %9s  %9s  %9s  %14s  %13s\n", "files", "first ms", "later ms", "close1 ms", "close2 ms",
              "later us/file", "later/first");
  for (const int count : counts) {
    const fs::path data = scratch / ("data-" + std::to_string(count));
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
      const fs::path folder = data / "app" / ("module" + std::to_string(i / 30));
      fs::create_directories(folder);
      files.push_back(folder / ("file" + std::to_string(i) + ".php"));
    }
    std::vector<double> first_start, first_close, later_start, later_close;
    const int runs = count >= 20000 ? 3 : 7;
    for (int i = 0; i < runs; ++i) {
      // A first start: the data folder as shipped, its folders there, no file.
      for (const fs::path& file : files) fs::remove(file);
      fs::remove(data / virt::SharedFolderRecord::kFileName);
      const Times first = OneRun(runtime, data, files, text);
      const Times later = OneRun(runtime, data, files, text);
      if (first.written != files.size() || later.written != 0) {
        std::fprintf(stderr, "%d files: the first run wrote %zu, the later one %zu\n", count, first.written,
                     later.written);
        return 1;
      }
      first_start.push_back(first.start_ms);
      first_close.push_back(first.close_ms);
      later_start.push_back(later.start_ms);
      later_close.push_back(later.close_ms);
    }
    const double first = Median(first_start), later = Median(later_start);
    std::printf("%8d  %9.2f  %9.2f  %9.2f  %9.2f  %14.2f  %12.2fx\n", count, first, later, Median(first_close),
                Median(later_close), later * 1000 / count, later / first);
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
