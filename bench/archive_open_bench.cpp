// Opening archives of 1k, 10k and 100k entries, with names spread out and with names that share
// a long prefix ("images/gallery/IMG_000123.htm"), beside the anchor of a standard hash map
// taking the same records; then a page (lookup and extraction) in each, and the heap each entry
// costs at 100k beside the same anchor. Every time is the median of several runs.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/os/files/random_access_file.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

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

// The same record a standard container would hold: the name and the entry's numbers.
struct PlainRecord {
  std::string name;
  int64_t stored_size, original_size, offset;
  uint8_t method;
  uint16_t kind;
};
using PlainIndex = std::unordered_map<std::string, PlainRecord>;

PlainIndex IndexPlainly(TZVDeCompressor& reader) {
  PlainIndex map;
  const int64_t entries = reader.GetFileCount();
  map.reserve(static_cast<size_t>(entries));
  for (int64_t i = 0; i < entries; ++i) {
    const TMyZVAFile* e = reader.GetEntry(i);
    map.try_emplace(FoldEntryName(e->Name),
                    PlainRecord{e->Name, e->StoredSize, e->OriginalSize, e->Offset, e->Method, e->Kind});
  }
  return map;
}

struct Result {
  double open = 0;
  double anchor = 0;
  double lookup = 0;  // per lookup
  double page = 0;    // lookup and extraction of one page
  double bytes_per_entry = 0;
  double anchor_bytes_per_entry = 0;
};

Result Measure(size_t count, bool shared_prefix, const std::filesystem::path& folder) {
  const std::vector<std::string> names = Names(count, shared_prefix);
  tools::ArchiveWriter writer;
  for (const std::string& name : names) writer.Add(name, "<p>x</p>", MethodBrotli);
  const std::string path = (folder / ("a" + std::to_string(count) + (shared_prefix ? "p" : "s"))).string();
  std::ofstream(path, std::ios::binary) << writer.Build();
  auto file = os::RandomAccessFile::Open(path);

  Result result;
  const int runs = count >= 100000 ? 5 : 11;
  std::vector<double> opens, anchors;
  for (int run = 0; run < runs; ++run) {
    const size_t heap_before = HeapInUse();
    const auto start = Clock::now();
    TZVDeCompressor reader(*file, 0);
    reader.HasFiles();
    opens.push_back(Seconds(Clock::now() - start));
    result.bytes_per_entry = static_cast<double>(HeapInUse() - heap_before) / static_cast<double>(count);

    // The anchor reads the same table through the reader (its own cost is in both) and then
    // indexes the same records in a standard hash map; its heap is the map's alone.
    const auto anchor_start = Clock::now();
    TZVDeCompressor plain(*file, 0);
    plain.HasFiles();
    const size_t map_heap_before = HeapInUse();
    const PlainIndex map = IndexPlainly(plain);
    anchors.push_back(Seconds(Clock::now() - anchor_start));
    result.anchor_bytes_per_entry = static_cast<double>(HeapInUse() - map_heap_before) / static_cast<double>(count);
  }
  result.open = Median(opens);
  result.anchor = Median(anchors);

  TZVDeCompressor reader(*file, 0);
  reader.HasFiles();
  const size_t probes = (names.size() + 6) / 7;
  size_t found = 0;
  const auto lookup_start = Clock::now();
  for (size_t i = 0; i < names.size(); i += 7) found += reader.FindEntry(names[i]) != nullptr;
  result.lookup = Seconds(Clock::now() - lookup_start) / static_cast<double>(probes);
  const auto page_start = Clock::now();
  size_t bytes = 0;
  for (size_t i = 0; i < names.size(); i += 7) bytes += reader.ExtractToMemory(reader.FindEntry(names[i])).size();
  result.page = Seconds(Clock::now() - page_start) / static_cast<double>(probes);
  if (found != probes || bytes != probes * 8) std::printf("lookup failed\n");
  std::filesystem::remove(path);
  return result;
}

}  // namespace

int main() {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kestrune-open-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (bool shared : {false, true}) {
    const char* label = shared ? "shared prefix" : "spread";
    double open_10k = 0;
    for (size_t count : {size_t{1000}, size_t{10000}, size_t{100000}}) {
      const Result r = Measure(count, shared, folder);
      std::printf(
          "%-13s %6zu entries: open %8.2f ms, anchor (table + std::unordered_map) %8.2f ms, ratio %.2f; "
          "lookup %.0f ns, page %.2f us\n",
          label, count, r.open * 1e3, r.anchor * 1e3, r.open / r.anchor, r.lookup * 1e9, r.page * 1e6);
      if (count == 10000) open_10k = r.open;
      if (count == 100000) {
        std::printf("%-13s open 100k / 10k = %.1f (goal <= 12)\n", label, r.open / open_10k);
        std::printf(
            "%-13s heap per entry at 100k: %.0f bytes, anchor (std::unordered_map of the records) %.0f, "
            "ratio %.2f\n",
            label, r.bytes_per_entry, r.anchor_bytes_per_entry, r.bytes_per_entry / r.anchor_bytes_per_entry);
      }
    }
  }
  std::filesystem::remove_all(folder);
  return 0;
}
