// A script loop calling a "ZV" method that only reads a publication variable (GetGlobalVar),
// beside the same loop calling a host routine that does nothing (the engine's own call cost)
// and the C++ read alone: cost per call and the ratios.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "app/shell_script_publication.h"
#include "platform/os/registry/registry_store_file.h"
#include "platform/os/system/version.h"
#include "platform/ui/main_thread.h"
#include "platform/virt/disk_virtual_environment.h"
#include "publication/pub_manager.h"
#include "publication/runtime_options.h"
#include "publication/ui_hooks.h"
#include "script/script_calls.h"
#include "script/zv_library.h"

namespace {

using namespace kestrune;
using scripter::Engine;
using scripter::Variant;

// Every hook is a no-op that reports no main window and empty status text, so the publication
// manager can be built without a user interface; only main_thread hands out a real object, which
// this class owns.
class QuietUiHooks final : public UiHooks {
 public:
  ui::MainThread& main_thread() override { return main_thread_; }
  void ProcessMessages() override {}
  void SetMainWindow(ui::Window*) override {}
  bool HasMainWindow() const override { return false; }
  std::string StatusPaneText() const override { return {}; }
  void SetStatusPaneText(const std::string&) override {}
  void ShowException(const std::string&) override {}
  void ReportStartupProgress(int) override {}
  void CreateSplash() override {}
  void ShowSplash(bool) override {}
  void HideStartupProgress() override {}
  void DestroySplash() override {}
  bool ActivateCurrentHtmlDialog() override { return false; }

 private:
  ui::MainThread main_thread_;
};

// Members are built in declaration order, so folder exists as a path before registry and
// environment are built from it, and every service the manager points at is already constructed
// when the constructor body runs.
struct Publication {
  Publication()
      : folder(std::filesystem::temp_directory_path() / ("zv-bench-" + std::to_string(::getpid()))),
        registry(folder / "registry.store"),
        environment(folder) {
    std::filesystem::create_directories(folder);
    PubManagerServices services;
    services.virtual_environment = &environment;
    services.registry = &registry;
    services.ui = &ui;
    services.version = &version;
    services.runtime_options = &options;
    manager = std::make_unique<TZVPubManager>(std::move(services));
    // ReadLoop reads this variable, so each script call returns "blue" and the loop's result is
    // Length("blue") = 4.
    manager->Variables().SetPubVariable("colour", "blue", false);
    publication = std::make_unique<ShellScriptPublication>(*manager);
    // Scripts reach the publication only through this global host, so BM_ZvGetGlobalVarCall needs
    // a live Publication while it runs.
    TheZvHost().publication = publication.get();
  }
  // The global host is cleared first so it never points at a destroyed publication, and the
  // publication goes before the manager it was built on; remove_all takes an error_code, so a
  // failed cleanup does not throw.
  ~Publication() {
    TheZvHost() = ZvHost{};
    publication.reset();
    manager.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
  os::RegistryStoreFile registry;
  virt::DiskVirtualEnvironment environment;
  QuietUiHooks ui;
  os::FixedVersionProvider version{os::OsVersion{10, 0}};
  xml::Document options = NewRuntimeOptions();
  std::unique_ptr<TZVPubManager> manager;
  std::unique_ptr<ShellScriptPublication> publication;
};

// Each benchmark iteration makes this many calls, and main divides every reported time by it.
constexpr int kCalls = 100'000;

// The two loops differ only in the routine they call, so their time difference is what
// GetGlobalVar costs beyond the engine's own call.
const char* kSource =
    "function ReadLoop(n: Integer): Integer; var i: Integer; s: string;\n"
    "begin for i := 1 to n do s := GetGlobalVar('colour', ''); Result := Length(s); end;\n"
    "function EmptyLoop(n: Integer): Integer; var i: Integer; s: string;\n"
    "begin for i := 1 to n do s := Nothing('colour', ''); Result := Length(s); end;\n";

// "Nothing" must be added before Compile because EmptyLoop calls it; it takes exactly two
// arguments and always returns "blue", which matches what ReadLoop gets.
std::unique_ptr<Engine> Compiled() {
  RegisterShellScriptLibraries();
  auto engine = std::make_unique<Engine>();
  SetupScripter(*engine);
  engine->AddFunction("Nothing", 2, 2, [](scripter::CallContext&, scripter::Args&) { return Variant(u"blue"); });
  engine->main_script().SetSourceUtf8(kSource);
  engine->Compile();
  return engine;
}

void BM_ZvGetGlobalVarCall(benchmark::State& state) {
  // Declared before the engine, so it outlives every script run in this benchmark.
  Publication publication;
  auto engine = Compiled();
  const Variant n[] = {Variant(int32_t{kCalls})};
  for (auto _ : state) benchmark::DoNotOptimize(engine->ExecuteSubroutine(u"ReadLoop", n));
  // Counting kCalls items per iteration makes the reported rate a rate of script calls, not of
  // loops.
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_ZvGetGlobalVarCall)->Unit(benchmark::kMillisecond);

// Anchor: the same loop through a host routine that only returns a text.
void BM_AnchorEmptyHostCall(benchmark::State& state) {
  // No Publication is needed here, because Nothing never reads one.
  auto engine = Compiled();
  const Variant n[] = {Variant(int32_t{kCalls})};
  for (auto _ : state) benchmark::DoNotOptimize(engine->ExecuteSubroutine(u"EmptyLoop", n));
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_AnchorEmptyHostCall)->Unit(benchmark::kMillisecond);

// Anchor: the variable read from C++ alone.
void BM_AnchorDirectRead(benchmark::State& state) {
  Publication publication;
  for (auto _ : state)
    for (int i = 0; i < kCalls; ++i)
      benchmark::DoNotOptimize(publication.manager->Variables().GetPubVariable("colour", ""));
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_AnchorDirectRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Prints as usual and also keeps, per benchmark name, the wall and CPU time of one call.
  struct Collector : benchmark::ConsoleReporter {
    std::map<std::string, double> per_call_ns;
    std::map<std::string, double> cpu_per_call_ns;
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& run : runs) {
        // Times are in milliseconds per loop of kCalls calls.
        per_call_ns[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e6 / kCalls;
        cpu_per_call_ns[run.benchmark_name()] = run.GetAdjustedCPUTime() * 1e6 / kCalls;
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A name with no run, such as one skipped by a filter, is inserted here with 0, which is why the
  // ratios below test for a value above zero.
  const double zv = reporter.per_call_ns["BM_ZvGetGlobalVarCall"];
  const double empty = reporter.per_call_ns["BM_AnchorEmptyHostCall"];
  const double direct = reporter.per_call_ns["BM_AnchorDirectRead"];
  std::printf("GetGlobalVar from a script: %.0f ns per call, %.0f ns of CPU (goal 2000 ns)\n", zv,
              reporter.cpu_per_call_ns["BM_ZvGetGlobalVarCall"]);
  // For example, 1500 ns against 500 ns prints 3.00.
  if (empty > 0) std::printf("ratio to an empty host call: %.2f\n", zv / empty);
  if (direct > 0) std::printf("ratio to the C++ read alone: %.2f\n", zv / direct);
  return 0;
}
