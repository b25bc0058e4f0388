// The request core answering a 10 KB page and a 1 MB asset from a brotli-compressed site archive,
// beside the bare extraction of the same entry (the anchor), with 1 and 8 client threads; and
// the memory one ranged request for a 100 MB stored video costs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <vector>

#include "package_writer/archive_writer.h"
#include "platform/os/random_access_file.h"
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
  writer.Add("zvintsys\\errormsg.htm", "error", MethodBrotli);
  return writer;
}

struct Fixture {
  BenchPublication publication;
  ArchiveOnDisk disk{SiteWriter()};
  SchemeSiteArchive& archive = *disk.site;
  NoPhp php;
  SchemeWorkerPool workers{8};
  SchemeWorkerPool main_thread{1};
  SchemeContext context{publication, archive, nullptr, nullptr, php, workers, main_thread};
  SchemeRequestCore core{context};
  InlineQueue inline_queue;
  SchemeContext inline_context{publication, archive, nullptr, nullptr, php, inline_queue, inline_queue};
  SchemeRequestCore inline_core{inline_context};
};

Fixture& SharedFixture() {
  static Fixture fixture;
  return fixture;
}

const char* EntryFor(int64_t kind) { return kind == 0 ? "page.htm" : "asset.js"; }

void ReportLatency(benchmark::State& state, std::vector<double>& micros) {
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
  ReportLatency(state, micros);
}

std::string ReadAnswer(SchemeAnswer& answer) {
  std::string bytes;
  bytes.reserve(answer.content_length);
  char buffer[65536];
  while (size_t got = answer.body->Read(buffer)) bytes.append(buffer, got);
  return bytes;
}

// The handler core: request in, wait for the completion, read the whole body.
void RunHandler(benchmark::State& state, SchemeRequestCore& core) {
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
  ReportLatency(state, micros);
}

void BM_HandlerCore(benchmark::State& state) { RunHandler(state, SharedFixture().core); }
void BM_HandlerCoreWithoutWorkerHop(benchmark::State& state) { RunHandler(state, SharedFixture().inline_core); }

// Argument 0: the 10 KB page; 1: the 1 MB asset.
BENCHMARK(BM_BareExtraction)->ArgName("asset")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HandlerCore)->ArgName("asset")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HandlerCoreWithoutWorkerHop)->ArgName("asset")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// One ranged request (the first 64 KiB) of a 100 MB stored video: the heap the answer holds
// while the engine reads it, beyond what was in use before the request.
void BM_RangedVideo100MB(benchmark::State& state) {
  tools::ArchiveWriter writer;
  writer.Add("media\\movie.mp4", std::string(100 * 1024 * 1024, 'v'), MethodStored);
  ArchiveOnDisk disk(writer);
  BenchPublication publication;
  NoPhp php;
  SchemeWorkerPool workers{1};
  SchemeContext context{publication, *disk.site, nullptr, nullptr, php, workers, workers};
  SchemeRequestCore core{context};
  double held_mb = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    std::promise<std::optional<SchemeAnswer>> done;
    auto completion = std::make_shared<OneShotSchemeCompletion>(
        [&done](std::optional<SchemeAnswer> answer) { done.set_value(std::move(answer)); });
    core.StartRequest({"GET", "http://kestrune.invalid/media/movie.mp4", {{"Range", "bytes=0-65535"}}, ""},
                      std::move(completion));
    std::optional<SchemeAnswer> answer = done.get_future().get();
    if (!answer || answer->status != 206) state.SkipWithError("no 206");
    held_mb = static_cast<double>(HeapInUse() - before) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(ReadAnswer(*answer).size());
  }
  state.counters["heap_held_MB"] = held_mb;
}
BENCHMARK(BM_RangedVideo100MB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
