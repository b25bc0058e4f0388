// The page bridge's round trip, measured in a real WebKit view: GetGlobalVariable from the page
// call to its callback (through the web process, the engine's page messages and the shell's
// PageBridge), beside its anchor in the same run, a fetch() of a small static page of the
// internal host (answered from memory by a worker, through the loopback endpoint). Prints
// p50/p99 of both and their ratios. Needs an X server: xvfb-run -a build/bench/bench_page_bridge_bench
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_window_host.h"
#include "platform/engine/webkit_engine.h"
#include "platform/os/system/version.h"
#include "platform/ui/gtk_ui.h"
#include "publication/pub_manager.h"
#include "publication/runtime_options.h"
#include "support/headless_ui_hooks.h"
#include "support/platform/os/fake_registry.h"
#include "support/platform/virt/fake_virtual_environment.h"
#include "windows/page_bridge.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Each series in the page takes this many samples after 100 untimed warm-up calls, so with 500
// rounds of 10 round trips each, 5000 timed calls go into each series' p50 and p99.
constexpr int kRounds = 500;  // samples, each of 10 round trips

// Served for every URL except /static.htm. Its title "bench" tells Run the page has loaded. run()
// then writes "done" followed by four figures with four decimals each (bridge p50, bridge p99,
// fetch p50, fetch p99), which Run reads back with sscanf. percentile picks index floor(n * p),
// capped at n - 1, so 500 samples at p = 0.99 give index 495.
const char* kPage = R"(<html><head><title>bench</title><script>
function percentile(times, p) {
  const sorted = times.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}
// The page clock ticks in whole milliseconds here, so each sample is the mean of a group of
// round trips made one after the other.
async function measure(rounds, once) {
  for (let i = 0; i < 100; ++i) await once();
  const times = [];
  for (let i = 0; i < rounds; ++i) {
    const start = performance.now();
    for (let j = 0; j < 10; ++j) await once();
    times.push((performance.now() - start) / 10);
  }
  return [percentile(times, 0.5), percentile(times, 0.99)];
}
async function run(rounds) {
  kestrune.SetGlobalVariable('BenchValue', 'a value of the publication', false);
  const bridge = await measure(rounds, () => new Promise((resolve) =>
      kestrune.GetGlobalVariable('BenchValue', '', resolve)));
  const fetched = await measure(rounds, async () => (await fetch('/static.htm', {cache: 'no-store'})).text());
  document.title = 'done ' + bridge.concat(fetched).map((t) => t.toFixed(4)).join(' ');
}
</script></head><body>bench</body></html>)";

class BenchSite final : public engine::ResourceHandler {
 public:
  // Joins the workers still held, so no thread outlives the site object.
  ~BenchSite() override {
    for (auto& worker : workers_) worker.join();
  }
  // Every request gets a new thread that builds the whole response in memory and hands it to the
  // completion.
  void StartRequest(engine::ResourceRequest request, std::shared_ptr<engine::ResourceCompletion> completion) override {
    // Each answer from a worker thread, as the runtime's static answers come (internal-host
    // completions go to the endpoint's thread, so joining here never waits for this one).
    workers_.emplace_back([url = request.url, completion] {
      engine::ResourceResponse response;
      response.mime_type = "text/html";
      // Only a URL ending in /static.htm gets the small anchor page; /bench.htm and any other path
      // get kPage.
      const std::string body = url.ends_with("/static.htm") ? std::string("<html><body>static</body></html>") : kPage;
      // The content length is set from the exact body, so the reader and the declared length
      // agree.
      response.content_length = body.size();
      response.body = std::make_unique<engine::MemoryBodyReader>(body);
      completion->Continue(std::move(response));
    });
    // Keeps the thread list bounded: once 65 threads are held, all of them are joined and the list
    // restarts empty.
    if (workers_.size() > 64) {
      for (auto& worker : workers_) worker.join();
      workers_.clear();
    }
  }

 private:
  std::vector<std::thread> workers_;
};

class BridgeClient final : public engine::BrowserClient {
 public:
  explicit BridgeClient(PageBridge& bridge) : bridge_(bridge) {}
  // Run polls this string inside RunUntil to see when loading ends and when the page finishes.
  void OnTitleChange(engine::Browser&, const std::string& text) override { title = text; }
  bool OnProcessMessage(engine::Browser& browser, const engine::ProcessMessage& message) override {
    // Process messages go only to the bridge, and its answer is returned unchanged.
    return bridge_.OnProcessMessage(browser, message);
  }
  std::string title;

 private:
  PageBridge& bridge_;
};

// An empty WindowEvents, so the window's events get no handling.
struct NoEvents : ui::WindowEvents {};

int Run() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_page_bridge needs an X server (xvfb-run -a)\n");
    return 2;
  }
  // Passing 0 as the last argument keeps any value already in the environment.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto app = ui::CreateGtkApplication();
  auto engine = engine::CreateWebKitEngine(*app);
  auto site = std::make_shared<BenchSite>();
  // The internal host and its handler are registered before Start.
  engine->ServeInternalHost("kestrune.invalid", site);
  engine::EngineSettings settings;
  settings.engine_files_folder = std::string(KESTRUNE_BINARY_DIR) + "/engine-files";
  engine->Start(settings);

  // Fakes and fixed values fill every service the publication manager needs, so no real registry,
  // virtual environment or dialog is used.
  virt::FakeVirtualEnvironment environment;
  os::FakeRegistry registry;
  HeadlessUiHooks hooks;
  os::FixedVersionProvider version{os::OsVersion{10, 0}};
  xml::Document runtime_options = NewRuntimeOptions();
  PubManagerServices services;
  services.virtual_environment = &environment;
  services.registry = &registry;
  services.ui = &hooks;
  services.version = &version;
  services.runtime_options = &runtime_options;
  TZVPubManager manager(services);
  ShellWindowHost window_host(manager);
  PageBridge bridge(*app, *engine, window_host, {});
  BridgeClient client(bridge);

  NoEvents events;
  auto window = app->CreateWindow(events, {"bench", 800, 600});
  window->Show();
  engine::Browser* browser = engine->CreateBrowser(*window->BrowserHost(), client, "http://kestrune.invalid/bench.htm");
  // A null browser and a page that misses its title within 30 s both end the run with 1.
  if (!browser || !app->RunUntil([&] { return client.title == "bench"; }, 30s)) {
    std::fprintf(stderr, "the bench page did not load\n");
    return 1;
  }
  browser->ExecuteJavaScript("run(" + std::to_string(kRounds) + ");", "", 0);
  // Both series of 500 samples must finish within 300 s.
  if (!app->RunUntil([&] { return client.title.starts_with("done "); }, 300s)) {
    std::fprintf(stderr, "the bench page did not finish: %s\n", client.title.c_str());
    return 1;
  }
  double bridge_p50 = 0, bridge_p99 = 0, fetch_p50 = 0, fetch_p99 = 0;
  // Any figure sscanf cannot read stays 0.
  std::sscanf(client.title.c_str(), "done %lf %lf %lf %lf", &bridge_p50, &bridge_p99, &fetch_p50, &fetch_p99);
  std::printf("%d samples of 10 round trips each, ms per round trip (page clock)\n", kRounds);
  std::printf("GetGlobalVariable round trip   p50 %8.4f   p99 %8.4f\n", bridge_p50, bridge_p99);
  std::printf("fetch() of a static page       p50 %8.4f   p99 %8.4f   (anchor)\n", fetch_p50, fetch_p99);
  std::printf("ratio bridge / fetch           p50 %8.3f   p99 %8.3f\n", bridge_p50 / fetch_p50, bridge_p99 / fetch_p99);
  browser->Close(true);
  // The condition is never true, so the loop runs the full 100 ms, giving the close time to be
  // handled before the engine and app are destroyed.
  app->RunUntil([] { return false; }, 100ms);
  return 0;
}

}  // namespace
}  // namespace kestrune

int main() { return kestrune::Run(); }
