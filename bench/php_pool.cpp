// A PHP "hello" page through the pool with 1, 4 and 8 callers, side by side with php-fpm
// (static workers, Unix socket) driven by the same FastCGI client; and the cost of a process
// start (spawn to first answer).
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "php/named_pipe_fastcgi_manager.h"
#include "platform/os/socket/unix_socket.h"
#include "platform/os/system/process_spawner.h"

namespace kestrune {
namespace {

// Each caller thread in Drive sends this many requests, so one Drive with 8 callers makes 40,000
// requests; main prints this number in the table's heading.
constexpr int kRequestsPerCaller = 5000;
// The fixture docroot of the tests, found from this file's own place in the source tree.
const std::string kSourceDir = std::filesystem::path(__FILE__).parent_path().parent_path().string();

// kSourceDir is the parent of this file's folder, so the fixtures sit under tests/php/fixtures at
// the source root; hello.php there must answer exactly "Hello from PHP" or Drive aborts.
std::string Fixtures() { return kSourceDir + "/tests/php/fixtures"; }

// Takes the versioned php-cgi when it exists and this user may execute it; otherwise it returns
// the unversioned path without checking it.
std::string PhpCgi() { return ::access("/usr/bin/php-cgi8.2", X_OK) == 0 ? "/usr/bin/php-cgi8.2" : "/usr/bin/php-cgi"; }

// Drive builds a fresh set for every request before that request's timer starts, so building the
// variables stays out of the latencies.
TALStringsA HelloVariables() {
  TALStringsA variables;
  variables.Set("REQUEST_METHOD", "GET");
  variables.Set("SCRIPT_FILENAME", Fixtures() + "/hello.php");
  variables.Set("SCRIPT_NAME", "/hello.php");
  variables.Set("REQUEST_URI", "/hello.php");
  variables.Set("DOCUMENT_ROOT", Fixtures());
  variables.Set("SERVER_PROTOCOL", "HTTP/1.0");
  return variables;
}

// mkdtemp fills in the XXXXXX of the pattern in place, which is why the pattern is a writable
// string; the destructor removes the folder with everything in it.
struct TempFolder {
  std::string path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

// Our FastCGI client on a kept connection to php-fpm.
class FpmClient : public TALPhpFastCgiRunnerEngine {
 public:
  // Connects once, here; every Execute on this client reuses the same stream, so each caller keeps
  // one connection to php-fpm for the whole run.
  explicit FpmClient(const std::string& socket) : stream_(os::UnixStream::Connect(socket)) {}

 protected:
  // WriteBytes returns the count the stream took, which may be less than the count asked.
  size_t WriteBytes(const char* data, size_t count) override { return stream_.WriteSome(data, count); }
  os::ReadResult ReadBytes(char* buffer, size_t capacity, os::Deadline deadline) override {
    return stream_.Read(buffer, capacity, deadline);
  }
  os::IoReadiness WaitForIo(bool want_write, os::Deadline deadline) override {
    return stream_.Wait(want_write, deadline);
  }

 private:
  os::UnixStream stream_;
};

// php-fpm in the foreground with `workers` static children on a socket in a temporary folder.
class Fpm {
 public:
  // folder_ is declared before socket_ and process_, so the folder already exists when the body
  // builds socket_ and the config paths from it.
  explicit Fpm(int workers) {
    socket_ = folder_.path + "/fpm.sock";
    std::ofstream conf(folder_.path + "/fpm.conf");
    conf << "[global]\nerror_log = " << folder_.path << "/fpm.log\ndaemonize = no\n"
         << "[bench]\nlisten = " << socket_ << "\npm = static\npm.max_children = " << workers << "\n";
    // Only when running as root does the config name a user and group, paired with the -R argument
    // below that lets php-fpm run under root.
    if (::geteuid() == 0) conf << "user = root\ngroup = root\n";
    conf.close();
    os::SpawnRequest request;
    request.program = "/usr/sbin/php-fpm8.2";
    request.arguments = {"php-fpm8.2", "-F", "-y", folder_.path + "/fpm.conf", "-R"};
    request.environment = {"PATH=/usr/bin:/bin"};
    process_ = os::ProcessSpawner::Instance().Spawn(request);
    // Polls up to 500 times at 10 ms, about 5 seconds, for the socket file; if it never appears
    // the constructor still returns, and running() reports false.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let every worker come up
  }
  // Stops php-fpm within three seconds; folder_, declared first, is destroyed last, after the
  // process is gone.
  ~Fpm() { process_->Terminate(std::chrono::seconds(3)); }
  bool running() const { return std::filesystem::exists(socket_); }
  const std::string& socket() const { return socket_; }

 private:
  TempFolder folder_;
  std::string socket_;
  std::unique_ptr<os::ChildProcess> process_;
};

// All zeros stands for a run that never reported, which main prints as zeros.
struct Figures {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};
// Keyed as kind/callers, e.g. "pool/4"; Report overwrites a key each time, and main reads the map
// after every benchmark has run.
std::map<std::string, Figures> g_results;

// Runs `callers` threads, each sending kRequestsPerCaller hello requests through its engine.
template <typename EngineFor>
Figures Drive(int callers, EngineFor engine_for) {
  // One latency vector per thread, so threads append without a lock; they are merged only after
  // every thread has joined.
  std::vector<std::vector<double>> latencies(callers);
  std::vector<std::thread> threads;
  const auto begin = std::chrono::steady_clock::now();
  for (int t = 0; t < callers; ++t) {
    // t is captured by value because the loop changes it; the rest by reference, which holds
    // because every thread joins before Drive returns.
    threads.emplace_back([&, t] {
      TALPhpRunnerEngine& engine = engine_for(t);
      latencies[t].reserve(kRequestsPerCaller);
      for (int i = 0; i < kRequestsPerCaller; ++i) {
        auto variables = HelloVariables();
        const auto start = std::chrono::steady_clock::now();
        std::string body = engine.Execute(variables, nullptr);
        latencies[t].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        // A wrong body aborts the whole process, so no figure is ever built from failed answers.
        if (body != "Hello from PHP") std::abort();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures figures;
  // Samples over wall seconds, thread start-up included: 4 callers give 20,000 samples, and over
  // 2.5 s that is 8,000 requests per second.
  figures.requests_per_second = all.size() / seconds;
  figures.p50_us = all[all.size() / 2];
  // With 20,000 sorted samples, p50 is index 10,000 and p99 is index min(19,999, 19,800) = 19,800.
  figures.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return figures;
}

void Report(benchmark::State& state, const std::string& key, const Figures& figures) {
  state.counters["req_per_s"] = figures.requests_per_second;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  g_results[key] = figures;
}

// Every caller shares one pool; the first Drive, outside the timed loop, only warms it and its
// figures are dropped.
void BM_HelloThroughPool(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  TempFolder run;
  PhpProcessOptions options;
  options.interpreter.path = PhpCgi();
  options.run_folder = run.path;
  options.working_folder = Fixtures();
  TALPhpNamedPipeFastCgiManager pool(options, options.interpreter);
  // The own-engines benchmark passes the same 0 to set_requests_per_process, so pool and bare
  // engines run under the same setting.
  pool.set_max_request_count(0);
  // Warm: one process per caller, each having served a request.
  Drive(callers, [&](int) -> TALPhpRunnerEngine& { return pool; });
  for (auto _ : state)
    Report(state, "pool/" + std::to_string(callers), Drive(callers, [&](int) -> TALPhpRunnerEngine& { return pool; }));
}

// The same php-cgi processes without the pool: one engine per caller, to tell the pool's own
// cost from the interpreter's.
void BM_HelloOnOwnEngines(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  TempFolder run;
  PhpProcessOptions options;
  options.interpreter.path = PhpCgi();
  options.run_folder = run.path;
  options.working_folder = Fixtures();
  std::vector<std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine>> engines;
  // One engine per caller, each connected to its own php-cgi before the warm-up; thread t only
  // ever uses engines[t].
  for (int i = 0; i < callers; ++i) {
    engines.push_back(std::make_unique<TALPhpNamedPipeFastCgiRunnerEngine>(options));
    engines.back()->set_requests_per_process(0);
    engines.back()->Connect(options.interpreter);
  }
  Drive(callers, [&](int t) -> TALPhpRunnerEngine& { return *engines[t]; });
  for (auto _ : state)
    Report(state, "engine/" + std::to_string(callers),
           Drive(callers, [&](int t) -> TALPhpRunnerEngine& { return *engines[t]; }));
}

void BM_HelloThroughPhpFpm(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  // php-fpm gets as many static workers as there are callers, and each caller gets its own
  // connection.
  Fpm fpm(callers);
  // With no socket the run is marked skipped and leaves no fpm entry, so main prints zeros and a
  // 0.00 ratio for it.
  if (!fpm.running()) {
    state.SkipWithError("php-fpm8.2 did not start (is php8.2-fpm installed?)");
    return;
  }
  std::vector<std::unique_ptr<FpmClient>> clients;
  for (int i = 0; i < callers; ++i) clients.push_back(std::make_unique<FpmClient>(fpm.socket()));
  Drive(callers, [&](int t) -> TALPhpRunnerEngine& { return *clients[t]; });
  for (auto _ : state)
    Report(state, "fpm/" + std::to_string(callers),
           Drive(callers, [&](int t) -> TALPhpRunnerEngine& { return *clients[t]; }));
}

// Times engine creation, connect and the first answer; argument 1 also loads the interpreter
// binary into memory through its canonical path and hands it over as the image.
void BM_ProcessStartToFirstAnswer(benchmark::State& state) {
  TempFolder run;
  PhpProcessOptions options;
  options.interpreter.path = PhpCgi();
  options.run_folder = run.path;
  options.working_folder = Fixtures();
  if (state.range(0) == 1) {
    std::ifstream file(std::filesystem::canonical(PhpCgi()), std::ios::binary);
    options.interpreter.image =
        std::make_shared<const std::string>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  for (auto _ : state) {
    TALPhpNamedPipeFastCgiRunnerEngine engine(options);
    engine.Connect(options.interpreter);
    auto variables = HelloVariables();
    benchmark::DoNotOptimize(engine.Execute(variables, nullptr));
    // Disconnect runs with the timer paused, so the measured span ends at the first answer.
    state.PauseTiming();
    engine.Disconnect();
    state.ResumeTiming();
  }
}

// UseRealTime, since the work runs on caller threads and in other processes, not on the
// benchmark's own thread.
BENCHMARK(BM_HelloThroughPool)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HelloOnOwnEngines)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HelloThroughPhpFpm)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessStartToFirstAnswer)
    ->ArgName("from_memory")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

// After the benchmarks it prints one row per callers value from g_results; the last column is pool
// over php-fpm requests per second, or 0 when php-fpm has no figure.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nhello page, %d requests per caller; req/s, p50 and p99 in microseconds\n",
              kestrune::kRequestsPerCaller);
  std::printf("callers | pool (php-cgi)          | own engines, no pool    | php-fpm (anchor)        | pool/fpm\n");
  for (int callers : {1, 4, 8}) {
    const auto figures = [&](const char* kind) {
      auto found = kestrune::g_results.find(std::string(kind) + "/" + std::to_string(callers));
      return found == kestrune::g_results.end() ? kestrune::Figures{} : found->second;
    };
    const auto pool = figures("pool"), engine = figures("engine"), fpm = figures("fpm");
    std::printf("%7d | %7.0f %6.0f %7.0f  | %7.0f %6.0f %7.0f  | %7.0f %6.0f %7.0f  | %.2f\n", callers,
                pool.requests_per_second, pool.p50_us, pool.p99_us, engine.requests_per_second, engine.p50_us,
                engine.p99_us, fpm.requests_per_second, fpm.p50_us, fpm.p99_us,
                fpm.requests_per_second > 0 ? pool.requests_per_second / fpm.requests_per_second : 0.0);
  }
  return 0;
}
