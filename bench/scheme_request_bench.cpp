// The request core answering a 10 KB page and a 1 MB asset from a brotli-compressed site archive,
// beside the bare extraction of the same entry (the anchor), with 1 and 8 client threads; and
// the memory one ranged request for a 100 MB stored video costs.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "runtime/scheme.h"
#include "runtime/scheme_worker_pool.h"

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

struct StoredEntry {
  std::string bytes;
  size_t original_size = 0;
  bool brotli = false;
};

// Entries held brotli-compressed (or stored) in memory, decoded on every extraction.
class BenchArchive : public SchemeSiteArchive {
 public:
  void AddBrotli(const std::string& path, const std::string& original) {
    std::string compressed(BrotliEncoderMaxCompressedSize(original.size()), '\0');
    size_t size = compressed.size();
    BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, original.size(), reinterpret_cast<const uint8_t*>(original.data()),
                          &size, reinterpret_cast<uint8_t*>(compressed.data()));
    compressed.resize(size);
    entries_[AsciiLower(path)] = {std::move(compressed), original.size(), true};
  }
  void AddStored(const std::string& path, std::string original) {
    const size_t size = original.size();
    entries_[AsciiLower(path)] = {std::move(original), size, false};
  }
  bool HasEntry(std::string_view path) override { return entries_.contains(AsciiLower(path)); }
  std::optional<std::string> Extract(std::string_view path) override {
    const auto found = entries_.find(AsciiLower(path));
    if (found == entries_.end()) return std::nullopt;
    return Decode(found->second);
  }
  static std::string Decode(const StoredEntry& entry) {
    if (!entry.brotli) return entry.bytes;
    std::string out(entry.original_size, '\0');
    size_t size = out.size();
    if (BrotliDecoderDecompress(entry.bytes.size(), reinterpret_cast<const uint8_t*>(entry.bytes.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
      throw FormatError("brotli entry does not decode");
    }
    return out;
  }
  const StoredEntry& entry(const std::string& path) const { return entries_.at(AsciiLower(path)); }

 private:
  std::map<std::string, StoredEntry> entries_;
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

struct Fixture {
  BenchPublication publication;
  BenchArchive archive;
  NoPhp php;
  SchemeWorkerPool workers{8};
  SchemeWorkerPool main_thread{1};
  SchemeContext context{publication, archive, nullptr, nullptr, php, workers, main_thread};
  SchemeRequestCore core{context};
  InlineQueue inline_queue;
  SchemeContext inline_context{publication, archive, nullptr, nullptr, php, inline_queue, inline_queue};
  SchemeRequestCore inline_core{inline_context};
  Fixture() {
    archive.AddBrotli("page.htm", SiteText(10 * 1024));
    archive.AddBrotli("asset.js", SiteText(1024 * 1024));
  }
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
  const StoredEntry& entry = fixture.archive.entry(EntryFor(state.range(0)));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string bytes = BenchArchive::Decode(entry);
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

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One ranged request (the first 64 KiB) of a 100 MB stored video: how much the peak resident
// size grows while it is answered.
void BM_RangedVideo100MB(benchmark::State& state) {
  BenchPublication publication;
  BenchArchive archive;
  archive.AddStored("media\\movie.mp4", std::string(100 * 1024 * 1024, 'v'));
  NoPhp php;
  SchemeWorkerPool workers{1};
  SchemeContext context{publication, archive, nullptr, nullptr, php, workers, workers};
  SchemeRequestCore core{context};
  const long before = PeakRssKb();
  for (auto _ : state) {
    std::promise<std::optional<SchemeAnswer>> done;
    auto completion = std::make_shared<OneShotSchemeCompletion>(
        [&done](std::optional<SchemeAnswer> answer) { done.set_value(std::move(answer)); });
    core.StartRequest({"GET", "http://kestrune.invalid/media/movie.mp4", {{"Range", "bytes=0-65535"}}, ""},
                      std::move(completion));
    std::optional<SchemeAnswer> answer = done.get_future().get();
    if (!answer || answer->status != 206) state.SkipWithError("no 206");
    benchmark::DoNotOptimize(ReadAnswer(*answer).size());
  }
  state.counters["peak_rss_growth_MB"] = static_cast<double>(PeakRssKb() - before) / 1024.0;
}
BENCHMARK(BM_RangedVideo100MB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
