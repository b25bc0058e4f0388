// Extraction throughput of the archive reader over a ~50 MB site of real text files, beside the
// bare physical work in the same run: positioned reads of the stored bytes, libbrotli's one-shot
// decoding of the same streams, and a bare Blowfish counter-mode pass over the keyed bytes.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "package/archive_reader.h"
#include "package/cipher_modes.h"
#include "package/x86_branch_filter.h"
#include "package_writer/archive_writer.h"
#include "platform/os/files/random_access_file.h"

namespace {

using namespace kestrune;

// Collection stops once the running total reaches this cap, so the last file taken can carry the
// site a little past 50 MiB; every rate divides by the real total, not by this cap.
constexpr size_t kSiteBytes = 50u << 20;
constexpr const char* kKey = "bench-site-key";
constexpr uint32_t kIvLow = 0x11223344, kIvHigh = 0x55667788;

// Names and contents are parallel vectors, so entry i of one matches entry i of the other; total
// is the sum of the content sizes and is the byte count each benchmark checks and reports.
struct Site {
  std::vector<std::string> names;
  std::vector<std::string> contents;
  size_t total = 0;
};

bool LooksLikeText(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".html" || ext == ".htm" || ext == ".js" || ext == ".css" || ext == ".txt" || ext == ".h" ||
         path.filename() == "copyright";
}

// Walks the three roots in turn and stops at the byte cap, keeping only non-empty files that pass
// LooksLikeText. The error_code overloads keep an unreadable or absent folder from throwing: a
// failed construction yields the end iterator, so a missing root adds nothing.
Site CollectSite() {
  Site site;
  for (const char* root : {"/usr/share/javascript", "/usr/share/doc", "/usr/include"}) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator() && site.total < kSiteBytes; it.increment(error)) {
      if (error || !it->is_regular_file(error) || !LooksLikeText(it->path())) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.empty()) continue;
      site.names.push_back("site\\" + std::to_string(site.names.size()) + "\\" + it->path().filename().string());
      site.total += bytes.size();
      site.contents.push_back(std::move(bytes));
    }
  }
  return site;
}

// One archive file on disk with a reader on it.
struct Archive {
  std::string path;
  // file is declared before reader, so it is destroyed after it; the reader is built on a
  // reference to *file and must not outlive it.
  std::unique_ptr<os::RandomAccessFile> file;
  std::unique_ptr<TZVDeCompressor> reader;
};

// Holds one archive per mode, all built from the same site, plus the raw brotli streams the bare
// anchors decode; the temporary folder holding the archives is removed in the destructor.
struct Fixture {
  Site site;
  std::map<std::string, Archive> archives;
  std::vector<std::string> brotli_streams;  // unkeyed stream of every entry
  std::vector<std::string> x86_streams;
  std::filesystem::path folder;

  Fixture() {
    site = CollectSite();
    folder = std::filesystem::temp_directory_path() / ("kestrune-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    struct Mode {
      const char* name;
      uint8_t method;
      bool keyed;
    };
    // Four archives of the same entries: stored, brotli, brotli with the x86 filter, and brotli
    // with a key. The keyed one sets the same key and IV on both writer and reader, so the reader
    // can undo the writer's ciphering.
    for (const Mode& mode : {Mode{"stored", MethodStored, false}, Mode{"brotli", MethodBrotli, false},
                             Mode{"brotli_x86", MethodBrotliX86, false}, Mode{"keyed_counter", MethodBrotli, true}}) {
      tools::ArchiveWriter writer;
      if (mode.keyed) writer.SetKey(kKey, kIvLow, kIvHigh);
      for (size_t i = 0; i < site.names.size(); ++i) writer.Add(site.names[i], site.contents[i], mode.method);
      Archive archive;
      archive.path = (folder / mode.name).string();
      std::ofstream(archive.path, std::ios::binary) << writer.Build();
      archive.file = os::RandomAccessFile::Open(archive.path);
      archive.reader = std::make_unique<TZVDeCompressor>(*archive.file, 0);
      if (mode.keyed) archive.reader->SetKey(kKey, kIvLow, kIvHigh);
      // Called once here, so whatever work it does on the table happens before any timed loop.
      archive.reader->HasFiles();
      archives[mode.name] = std::move(archive);
    }
    for (const std::string& content : site.contents) {
      // Both anchors use quality 5. The x86 stream is compressed after X86EncodePieces, so
      // decoding it and then running X86BranchFilter piece by piece gives the content back.
      brotli_streams.push_back(tools::BrotliCompress(content, 5));
      x86_streams.push_back(tools::BrotliCompress(tools::X86EncodePieces(content), 5));
    }
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// Built on the first call. main makes that call before any benchmark runs, so collecting files and
// building archives stay out of the timings, and the destructor removes the folder at exit.
Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Counts the bytes and keeps nothing, like a socket or a file would take them.
class DiscardTarget final : public ExtractTarget {
 public:
  void Write(const uint8_t* data, size_t size) override {
    benchmark::DoNotOptimize(data);
    bytes += size;
  }
  size_t bytes = 0;
};

// Reported bytes are iterations times the site's total, so each rate is site bytes per second
// whatever the stored or compressed size.
void Finish(benchmark::State& state, size_t per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

void BM_Reader(benchmark::State& state, const char* mode) {
  Fixture& fixture = TheFixture();
  TZVDeCompressor& reader = *fixture.archives.at(mode).reader;
  const int64_t count = reader.GetFileCount();
  for (auto _ : state) {
    DiscardTarget out;
    for (int64_t i = 0; i < count; ++i) reader.ExtractByIndex(i, out);
    // Every iteration must deliver exactly the site's bytes; a short or long extraction marks the
    // run failed instead of reporting a rate.
    if (out.bytes != fixture.site.total) state.SkipWithError("wrong size");
  }
  Finish(state, fixture.site.total);
}

void BM_BarePread(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  Archive& archive = fixture.archives.at("stored");
  const int64_t count = archive.reader->GetFileCount();
  std::vector<char> buffer(kArchivePieceSize);
  for (auto _ : state) {
    for (int64_t i = 0; i < count; ++i) {
      const TMyZVAFile* entry = archive.reader->GetEntry(i);
      // Stored entries keep their bytes unchanged at Offset, so OriginalSize is the read length.
      // An entry of two and a half pieces takes two full reads and one half read.
      for (int64_t at = 0; at < entry->OriginalSize; at += kArchivePieceSize) {
        const size_t piece = static_cast<size_t>(std::min<int64_t>(kArchivePieceSize, entry->OriginalSize - at));
        archive.file->ReadAt(static_cast<uint64_t>(entry->Offset + at), buffer.data(), piece);
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  Finish(state, fixture.site.total);
}

// Decodes each stream into out, which is resized to the entry's original size; size goes in as the
// room in out and comes back as the decoded length. For x86 streams the filter runs per piece,
// with the piece's offset in the entry as its position, so the third piece gets
// 2*kArchivePieceSize.
void OneShotDecode(const std::vector<std::string>& streams, const Site& site, std::string& out, bool x86) {
  for (size_t i = 0; i < streams.size(); ++i) {
    out.resize(site.contents[i].size());
    size_t size = out.size();
    BrotliDecoderDecompress(streams[i].size(), reinterpret_cast<const uint8_t*>(streams[i].data()), &size,
                            reinterpret_cast<uint8_t*>(out.data()));
    if (x86)
      for (size_t at = 0; at < size; at += kArchivePieceSize)
        X86BranchFilter(reinterpret_cast<uint8_t*>(out.data()) + at, std::min(kArchivePieceSize, size - at),
                        static_cast<int32_t>(at));
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_BareBrotli(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  std::string out;
  for (auto _ : state) OneShotDecode(fixture.brotli_streams, fixture.site, out, false);
  Finish(state, fixture.site.total);
}

void BM_BareBrotliX86(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  std::string out;
  for (auto _ : state) OneShotDecode(fixture.x86_streams, fixture.site, out, true);
  Finish(state, fixture.site.total);
}

// The keyed format's own work: one-shot decoding plus a counter-mode pass over the same pieces.
void BM_BareBrotliPlusCounter(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  std::string out;
  // A copy made once, outside the loop, so the counter-mode passes that cipher it in place never
  // touch the fixture's streams that OneShotDecode reads.
  std::vector<std::string> ciphered = fixture.brotli_streams;
  for (auto _ : state) {
    // Each stream is ciphered piece by piece with the keyed archive's key and IV, which matches
    // the counter-mode work of the keyed reader on the same byte counts.
    for (std::string& stream : ciphered)
      for (size_t at = 0; at < stream.size(); at += kArchivePieceSize)
        DecryptBuffer(stream.data() + at, std::min(kArchivePieceSize, stream.size() - at), kKey, kIvLow, kIvHigh);
    OneShotDecode(fixture.brotli_streams, fixture.site, out, false);
  }
  Finish(state, fixture.site.total);
}

// Heap in use while one 64 MB entry is extracted into a destination that keeps nothing: the
// streaming methods stay near their pieces and the decoder's window, method 2 holds the entry.
// The heap is sampled on every write, so these timings are not throughput figures.
size_t HeapInUse() {
  // Uses glibc's mallinfo2. The sum counts bytes handed out from the arena and from large mapped
  // blocks, not the heap's free space.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // small blocks and mapped large ones
}

// Samples the heap on every write and keeps the largest rise over the baseline given at
// construction. Samples at or below the baseline are ignored, so peak stays 0 if the heap never
// grows.
class HeapSamplingTarget final : public ExtractTarget {
 public:
  explicit HeapSamplingTarget(size_t baseline) : baseline_(baseline) {}
  void Write(const uint8_t* data, size_t size) override {
    benchmark::DoNotOptimize(data);
    const size_t in_use = HeapInUse();
    if (in_use > baseline_ && in_use - baseline_ > peak) peak = in_use - baseline_;
  }
  size_t peak = 0;

 private:
  size_t baseline_;
};

void BM_ReaderPeakHeap(benchmark::State& state, uint8_t method, bool keyed) {
  constexpr size_t kEntryBytes = 64u << 20;
  std::string content;
  const Site& site = TheFixture().site;
  // Repeats the site's files in turn until 64 MiB is reached, then cuts the excess. With three
  // files of 30 MiB each, the loop appends all three and resize drops 26 MiB.
  for (size_t i = 0; content.size() < kEntryBytes; ++i) content += site.contents[i % site.contents.size()];
  content.resize(kEntryBytes);
  tools::ArchiveWriter writer;
  if (keyed) writer.SetKey(kKey, kIvLow, kIvHigh);
  writer.Add("big.bin", std::move(content), method);
  // The archive lives in memory, so disk reads do not enter the figures. The reader is opened
  // before the loop and the baseline is taken at the start of each iteration, which leaves only
  // extraction's own allocations in the peak.
  os::MemorySource source(writer.Build());
  TZVDeCompressor reader(source, 0);
  if (keyed) reader.SetKey(kKey, kIvLow, kIvHigh);
  reader.HasFiles();
  size_t peak = 0;
  for (auto _ : state) {
    HeapSamplingTarget out(HeapInUse());
    reader.ExtractByIndex(0, out);
    peak = std::max(peak, out.peak);
  }
  // Keeps the largest peak over all iterations; each registration runs a single iteration, so this
  // is that run's peak.
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["entry_MB"] = static_cast<double>(kEntryBytes) / (1 << 20);
}

// One iteration each, since the figure of interest is the heap counter, not the time.
BENCHMARK_CAPTURE(BM_ReaderPeakHeap, stored, MethodStored, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReaderPeakHeap, keyed_stored, MethodStored, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReaderPeakHeap, brotli, MethodBrotli, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReaderPeakHeap, keyed_brotli, MethodBrotli, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReaderPeakHeap, brotli_x86, MethodBrotliX86, false)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Reader, stored, "stored")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePread)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reader, brotli, "brotli")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBrotli)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reader, brotli_x86, "brotli_x86")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBrotliX86)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reader, keyed_counter, "keyed_counter")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBrotliPlusCounter)->Unit(benchmark::kMillisecond);

// Prints each reader figure beside its anchor once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records each run's bytes_per_second counter under its full name, such as BM_Reader/brotli,
  // before the console prints the run as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end()) rates_[run.benchmark_name()] = found->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Each reader mode is paired with the bare work it does. A pair that lacks either name, as
    // when a filter leaves one out, is skipped.
    const std::pair<const char*, const char*> pairs[] = {{"BM_Reader/stored", "BM_BarePread"},
                                                         {"BM_Reader/brotli", "BM_BareBrotli"},
                                                         {"BM_Reader/brotli_x86", "BM_BareBrotliX86"},
                                                         {"BM_Reader/keyed_counter", "BM_BareBrotliPlusCounter"}};
    std::printf("\nsite: %zu entries, %.1f MB\n", TheFixture().site.names.size(), TheFixture().site.total / 1e6);
    std::printf("%-26s %10s   %-26s %10s  %s\n", "reader", "MB/s", "anchor", "MB/s", "reader/anchor");
    for (const auto& [reader, anchor] : pairs) {
      const auto r = rates_.find(reader), a = rates_.find(anchor);
      if (r == rates_.end() || a == rates_.end()) continue;
      // The last column is reader rate over anchor rate, so 400 MB/s against 500 MB/s prints
      // 0.800.
      std::printf("%-26s %10.1f   %-26s %10.1f  %.3f\n", reader, r->second / 1e6, anchor, a->second / 1e6,
                  r->second / a->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the fixture before RunSpecifiedBenchmarks, so its cost falls outside every timed
  // region.
  TheFixture();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
