// The request core answering a 10 KB page, a 64 KB page (the largest decoded on the requesting
// thread) and a 1 MB asset from a brotli-compressed site archive, beside the bare extraction of
// the same entry (the anchor), with 1 and 8 client threads: warm (the page decoded in memory),
// cold (every request extracts: the pages on the requesting thread, the asset through the worker
// hop) and with every load run where it is posted; and a seek in a 100 MB stored video against a
// pread of the same range, time and heap. A table of p50/p99 ratios to the anchor closes the run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "package_writer/archive_writer.h"
#include "platform/os/files/random_access_file.h"
#include "scheme/scheme.h"
#include "scheme/scheme_site_archive.h"
#include "scheme/scheme_worker_pool.h"

namespace kestrune {
namespace {

class BenchPublication : public SchemePublication {
 public:
  bool Closing() const override { return false; }
  std::string DefaultHome() const override { return ""; }
  bool RouterEnabled() const override { return false; }
  bool StaticOnWorkerThreads() const override { return true; }
  bool PhpHeaderOverride() const override { return false; }
  std::string DataFolder() const override { return ""; }
  std::string ExecutableFolder() const override { return ""; }
  std::vector<std::string> ShellOwnFiles() const override { return {}; }
  void SetPubVariable(const std::string&, const std::string&, bool) override {}
  std::string GetPubVariable(const std::string&) const override { return ""; }
  void WriteDebugLog(const std::string&) override {}
};

// A site archive file on disk, written by the test-side archive writer and read by the
// package's archive reader, as the shell reads its site.
struct ArchiveOnDisk {
  std::string path;
  std::unique_ptr<os::RandomAccessFile> file;
  std::unique_ptr<TZVDeCompressor> reader;
  std::unique_ptr<DeCompressorSiteArchive> site;

  explicit ArchiveOnDisk(const tools::ArchiveWriter& writer) {
    path = (std::filesystem::temp_directory_path() /
            ("kestrune-scheme-bench-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
               .string();
    {
      std::ofstream out(path, std::ios::binary);
      out << writer.Build();
    }
    file = os::RandomAccessFile::Open(path);
    reader = std::make_unique<TZVDeCompressor>(*file, 0);
    reader->HasFiles();
    site = std::make_unique<DeCompressorSiteArchive>(*reader);
  }
  ~ArchiveOnDisk() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  static inline int counter = 0;
};

class NoPhp : public SchemePhpRunner {
 public:
  void Execute(PhpHandOver hand_over) override { hand_over.completion->Cancel(); }
};

std::string SiteText(size_t size) {
  std::mt19937 random(7);
  const char* words[] = {"<div class=\"item\">", "kestrune ", "page ", "</div>\n", "data-id=", "lorem ", "ipsum "};
  std::string text;
  while (text.size() < size) text += words[random() % 7];
  text.resize(size);
  return text;
}

// Runs a load on the posting thread: separates the core's own work from the hop to a worker.
class InlineQueue : public SchemeTaskQueue {
 public:
  void Post(std::function<void()> task) override { task(); }
};

tools::ArchiveWriter SiteWriter() {
  tools::ArchiveWriter writer;
  writer.Add("page.htm", SiteText(10 * 1024), MethodBrotli);
  writer.Add("asset.js", SiteText(1024 * 1024), MethodBrotli);
  writer.Add("edge.htm", SiteText(DeCompressorSiteArchive::kLargestEntryAtOnce), MethodBrotli);
  writer.Add("zvintsys\\errormsg.htm", "error", MethodBrotli);
  return writer;
}

struct Fixture {
  BenchPublication publication;
  ArchiveOnDisk disk{SiteWriter()};
  SchemeSiteArchive& archive = *disk.site;
  // The same reader without a cache: every request extracts.
  DeCompressorSiteArchive uncached{*disk.reader, 0};
  NoPhp php;
  SchemeWorkerPool workers{8};
  SchemeWorkerPool main_thread{1};
  SchemeContext context{publication, archive, nullptr, nullptr, php, workers, main_thread};
  SchemeRequestCore core{context};
  SchemeContext cold_context{publication, uncached, nullptr, nullptr, php, workers, main_thread};
  SchemeRequestCore cold_core{cold_context};
  InlineQueue inline_queue;
  SchemeContext inline_context{publication, uncached, nullptr, nullptr, php, inline_queue, inline_queue};
  SchemeRequestCore inline_core{inline_context};
};

// Every latency of one benchmark run, all its threads together, for the closing table.
struct Samples {
  std::mutex mutex;
  std::map<std::string, std::vector<double>> by_run;
  void Add(const std::string& run, const std::vector<double>& micros) {
    std::lock_guard lock(mutex);
    auto& all = by_run[run];
    all.insert(all.end(), micros.begin(), micros.end());
  }
};
Samples& AllSamples() {
  static Samples samples;
  return samples;
}

Fixture& SharedFixture() {
  static Fixture fixture;
  return fixture;
}

const char* EntryFor(int64_t kind) { return kind == 0 ? "page.htm" : kind == 1 ? "asset.js" : "edge.htm"; }
const char* SizeOf(int64_t kind) { return kind == 0 ? "10 KB" : kind == 1 ? "1 MB" : "64 KB"; }

void ReportLatency(benchmark::State& state, std::vector<double>& micros, const char* kind) {
  AllSamples().Add(std::string(kind) + "/" + std::to_string(state.range(0)) + "/" + std::to_string(state.threads()),
                   micros);
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(micros[micros.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

// The anchor: extracting the entry with the archive reader alone.
void BM_BareExtraction(benchmark::State& state) {
  Fixture& fixture = SharedFixture();
  TZVDeCompressor& reader = *fixture.disk.reader;
  const TMyZVAFile* entry = reader.FindEntry(EntryFor(state.range(0)));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string bytes = reader.ExtractToMemory(entry);
    benchmark::DoNotOptimize(bytes.data());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ReportLatency(state, micros, "bare");
}

std::string ReadAnswer(SchemeAnswer& answer) {
  std::string bytes;
  bytes.reserve(answer.content_length);
  char buffer[65536];
  while (size_t got = answer.body->Read(buffer)) bytes.append(buffer, got);
  return bytes;
}

// The handler core: request in, wait for the completion, read the whole body.
void RunHandler(benchmark::State& state, SchemeRequestCore& core, const char* kind) {
  const std::string url = std::string("http://kestrune.invalid/") + EntryFor(state.range(0));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::promise<std::optional<SchemeAnswer>> done;
    auto completion = std::make_shared<OneShotSchemeCompletion>(
        [&done](std::optional<SchemeAnswer> answer) { done.set_value(std::move(answer)); });
    core.StartRequest({"GET", url, {}, ""}, std::move(completion));
    std::optional<SchemeAnswer> answer = done.get_future().get();
    if (!answer || answer->status != 200) state.SkipWithError("request failed");
    std::string bytes = ReadAnswer(*answer);
    benchmark::DoNotOptimize(bytes.data());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ReportLatency(state, micros, kind);
}

void BM_HandlerCore(benchmark::State& state) { RunHandler(state, SharedFixture().core, "core"); }
void BM_HandlerCoreCold(benchmark::State& state) { RunHandler(state, SharedFixture().cold_core, "cold"); }
void BM_HandlerCoreColdWithoutWorkerHop(benchmark::State& state) {
  RunHandler(state, SharedFixture().inline_core, "cold_nohop");
}

// Argument 0: the 10 KB page; 1: the 1 MB asset; 2: the 64 KB page.
BENCHMARK(BM_BareExtraction)->ArgName("asset")->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HandlerCore)->ArgName("asset")->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HandlerCoreCold)->ArgName("asset")->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HandlerCoreColdWithoutWorkerHop)
    ->ArgName("asset")
    ->DenseRange(0, 2)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

constexpr size_t kVideoSize = 100u << 20;
constexpr uint64_t kSeekAt = 61'234'567;
constexpr size_t kSeekRead = 256u << 10;  // what the player reads after the seek

struct VideoFixture {
  static tools::ArchiveWriter Writer() {
    tools::ArchiveWriter writer;
    writer.Add("media\\movie.mp4", std::string(kVideoSize, 'v'), MethodStored);
    return writer;
  }
  ArchiveOnDisk disk{Writer()};
  BenchPublication publication;
  NoPhp php;
  SchemeWorkerPool workers{1};
  SchemeContext context{publication, *disk.site, nullptr, nullptr, php, workers, workers};
  SchemeRequestCore core{context};
};

VideoFixture& SharedVideo() {
  static VideoFixture fixture;
  return fixture;
}

// The anchor of a seek: a pread of the same range from the archive file.
void BM_VideoSeekPread(benchmark::State& state) {
  VideoFixture& video = SharedVideo();
  const TMyZVAFile* entry = video.disk.reader->FindEntry("media\\movie.mp4");
  std::vector<double> micros;
  double held_mb = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    const auto start = std::chrono::steady_clock::now();
    std::string bytes(kSeekRead, '\0');
    video.disk.file->ReadAt(static_cast<uint64_t>(entry->Offset) + kSeekAt, bytes.data(), bytes.size());
    held_mb = static_cast<double>(HeapInUse() - before) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(bytes.data());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["heap_held_MB"] = held_mb;
  ReportLatency(state, micros, "seek_pread");
}

// A seek through the request core: "bytes=<at>-" answered 206, then the player's first 256 KiB
// read through a 64 KiB buffer; the heap the answer holds while it is read.
void BM_VideoSeekCore(benchmark::State& state) {
  VideoFixture& video = SharedVideo();
  const std::string range = "bytes=" + std::to_string(kSeekAt) + "-";
  std::vector<double> micros;
  double held_mb = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    const auto start = std::chrono::steady_clock::now();
    std::promise<std::optional<SchemeAnswer>> done;
    auto completion = std::make_shared<OneShotSchemeCompletion>(
        [&done](std::optional<SchemeAnswer> answer) { done.set_value(std::move(answer)); });
    video.core.StartRequest({"GET", "http://kestrune.invalid/media/movie.mp4", {{"Range", range}}, ""},
                            std::move(completion));
    std::optional<SchemeAnswer> answer = done.get_future().get();
    if (!answer || answer->status != 206) state.SkipWithError("no 206");
    std::string bytes(kSeekRead, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const size_t n =
          answer->body->Read(std::span<char>(bytes.data() + got, std::min<size_t>(65536, bytes.size() - got)));
      if (n == 0) break;
      got += n;
    }
    held_mb = static_cast<double>(HeapInUse() - before) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(bytes.data());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["heap_held_MB"] = held_mb;
  ReportLatency(state, micros, "seek_core");
}
BENCHMARK(BM_VideoSeekPread)->Arg(0)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VideoSeekCore)->Arg(0)->Iterations(20)->Unit(benchmark::kMicrosecond);

double Percentile(std::vector<double> values, size_t per_hundred) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * per_hundred / 100)];
}

void PrintRatios() {
  auto& runs = AllSamples().by_run;
  std::printf("\nratios to the anchor (all threads' samples together; goal p50 <= 1.15x, p99 <= 2x bare)\n");
  for (const char* kind : {"core", "cold", "cold_nohop"}) {
    for (int asset : {0, 2, 1}) {
      for (int threads : {1, 8}) {
        const std::string suffix = "/" + std::to_string(asset) + "/" + std::to_string(threads);
        const auto bare = runs.find("bare" + suffix);
        const auto run = runs.find(kind + suffix);
        if (bare == runs.end() || run == runs.end()) continue;
        const double b50 = Percentile(bare->second, 50), b99 = Percentile(bare->second, 99);
        const double r50 = Percentile(run->second, 50), r99 = Percentile(run->second, 99);
        std::printf("%-10s %-6s %d client(s): p50 %8.1f us vs bare %8.1f = %.2fx; p99 %8.1f us vs bare %8.1f = %.2fx\n",
                    kind, SizeOf(asset), threads, r50, b50, r50 / b50, r99, b99, r99 / b99);
      }
    }
  }
  const auto pread = runs.find("seek_pread/0/1");
  const auto seek = runs.find("seek_core/0/1");
  if (pread != runs.end() && seek != runs.end()) {
    const double a = Percentile(pread->second, 50), c = Percentile(seek->second, 50);
    std::printf("video seek (256 KiB at 61 MB of 100 MB): core %.1f us vs pread %.1f us = %.2fx\n", c, a, c / a);
  }
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kestrune::PrintRatios();
  return 0;
}
