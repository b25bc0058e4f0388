// Opening archives of 1k, 10k and 100k entries, with names spread out and with names that share
// a long prefix ("images/gallery/IMG_000123.htm"), beside the anchor of a standard hash map
// taking the same folded names; then a page lookup in each. Prints times and ratios.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "package/archive_reader.h"
#include "package/entry_name_index.h"
#include "package_writer/archive_writer.h"
#include "platform/os/random_access_file.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::string> Names(size_t count, bool shared_prefix) {
  std::vector<std::string> names;
  names.reserve(count);
  char buffer[64];
  for (size_t i = 0; i < count; ++i) {
    if (shared_prefix) {
      std::snprintf(buffer, sizeof buffer, "images/gallery/IMG_%06zu.htm", i);
    } else {
      std::snprintf(buffer, sizeof buffer, "%zx/page%zu.htm", (i * 2654435761u) % 997, i);
    }
    names.emplace_back(buffer);
  }
  return names;
}

struct Result {
  double open = 0;
  double anchor = 0;
  double lookup = 0;  // per lookup
};

Result Measure(size_t count, bool shared_prefix, const std::filesystem::path& folder) {
  const std::vector<std::string> names = Names(count, shared_prefix);
  tools::ArchiveWriter writer;
  for (const std::string& name : names) writer.Add(name, "x", 0);
  const std::string path = (folder / ("a" + std::to_string(count) + (shared_prefix ? "p" : "s"))).string();
  std::ofstream(path, std::ios::binary) << writer.Build();
  auto file = os::RandomAccessFile::Open(path);

  Result result;
  const auto start = Clock::now();
  TZVDeCompressor reader(*file, 0);
  reader.HasFiles();
  result.open = Seconds(Clock::now() - start);

  // The anchor reads the same table through the reader (its own cost is in both) and then
  // indexes the folded names in a standard hash map.
  TZVDeCompressor plain(*file, 0);
  const auto anchor_start = Clock::now();
  const int64_t entries = plain.GetFileCount();
  std::unordered_map<std::string, const TMyZVAFile*> map;
  for (int64_t i = 0; i < entries; ++i) {
    const TMyZVAFile* entry = plain.GetEntry(i);
    map.try_emplace(FoldEntryName(entry->Name), entry);
  }
  result.anchor = Seconds(Clock::now() - anchor_start);

  const auto lookup_start = Clock::now();
  size_t found = 0;
  for (size_t i = 0; i < names.size(); i += 7) found += reader.FindEntry(names[i]) != nullptr;
  result.lookup = Seconds(Clock::now() - lookup_start) / static_cast<double>((names.size() + 6) / 7);
  if (found != (names.size() + 6) / 7) std::printf("lookup failed\n");
  std::filesystem::remove(path);
  return result;
}

}  // namespace

int main() {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kestrune-open-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (bool shared : {false, true}) {
    double open_10k = 0;
    for (size_t count : {size_t{1000}, size_t{10000}, size_t{100000}}) {
      const Result r = Measure(count, shared, folder);
      std::printf(
          "%-13s %6zu entries: open %8.2f ms, anchor (table + std::unordered_map) %8.2f ms, ratio %.2f; "
          "lookup %.0f ns\n",
          shared ? "shared prefix" : "spread", count, r.open * 1e3, r.anchor * 1e3, r.open / r.anchor, r.lookup * 1e9);
      if (count == 10000) open_10k = r.open;
      if (count == 100000)
        std::printf("%-13s open 100k / 10k = %.1f (goal <= 12)\n", shared ? "shared prefix" : "spread",
                    r.open / open_10k);
    }
  }
  std::filesystem::remove_all(folder);
  return 0;
}
