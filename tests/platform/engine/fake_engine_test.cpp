// The recording engine the window code is tested with: readiness and refusals, the close
// sequence, and requests driven through registered handlers.
#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "support/platform/engine/fake_engine.h"
#include "support/platform/ui/fake_ui.h"

namespace kestrune::engine {
namespace {

// Records each close callback as it happens, so a test can check their order; OnClose answers with
// whatever `action` holds, which is kClose unless a test sets it.
struct Client : BrowserClient {
  CloseAction action = CloseAction::kClose;
  std::vector<std::string> events;
  CloseAction OnClose(Browser&) override {
    events.push_back("close");
    return action;
  }
  void OnBeforeClose(Browser&) override { events.push_back("before-close"); }
};

TEST(FakeEngineTest, CreationFailsUntilTheEngineIsReadyAndWhileRefusalsRemain) {
  ui::FakeHostArea host({0, 0, 100, 100});
  Client client;
  FakeEngine engine;
  // Before Start, every creation is refused with nullptr, and the attempt is still counted.
  EXPECT_EQ(engine.CreateBrowser(host, client, ""), nullptr) << "not started";
  // With a start pending, Start leaves the engine initializing, and creation stays refused until
  // MakeReady.
  engine.set_start_pending(true);
  engine.Start(EngineSettings{});
  EXPECT_EQ(engine.Status(), EngineStatus::kInitializing);
  EXPECT_EQ(engine.CreateBrowser(host, client, ""), nullptr);
  engine.MakeReady();
  // With one refusal queued, the next creation fails although the engine is ready, and the one
  // after it succeeds.
  engine.RefuseCreations(1);
  EXPECT_EQ(engine.CreateBrowser(host, client, ""), nullptr);
  Browser* browser = engine.CreateBrowser(host, client, "tzv://kestrune.invalid/");
  ASSERT_NE(browser, nullptr);
  // Four attempts: before start, while initializing, the refused one and the one that worked.
  // Failed attempts count too.
  EXPECT_EQ(engine.creation_attempts(), 4);
  // The fake browser logs its calls as text, so a start URL shows up as a single load call.
  EXPECT_EQ(engine.last_browser()->calls(), std::vector<std::string>{"load tzv://kestrune.invalid/"});
  EXPECT_EQ(engine.FindBrowser(browser->Identifier()), browser);
  // Start on an engine that has already started throws.
  EXPECT_THROW(engine.Start(EngineSettings{}), Error);

  FakeEngine failing;
  // A start error makes Start throw and leaves the engine in kFailed rather than kInitializing.
  failing.set_start_error("engine files missing");
  EXPECT_THROW(failing.Start(EngineSettings{}), Error);
  EXPECT_EQ(failing.Status(), EngineStatus::kFailed);
}

TEST(FakeEngineTest, ADelayedCloseEndsOnlyWhenFinishedAndACancelledOneNever) {
  ui::FakeHostArea host({0, 0, 100, 100});
  FakeEngine engine;
  engine.Start(EngineSettings{});
  Client delaying;
  delaying.action = CloseAction::kDelay;
  auto* browser = static_cast<FakeBrowser*>(engine.CreateBrowser(host, delaying, ""));
  int id = browser->Identifier();
  // With kDelay the client hears OnClose, but the browser stays registered until FinishClose runs.
  browser->Close(false);
  EXPECT_EQ(delaying.events, std::vector<std::string>{"close"});
  EXPECT_NE(engine.FindBrowser(id), nullptr);
  browser->FinishClose();
  EXPECT_EQ(delaying.events, (std::vector<std::string>{"close", "before-close"}));
  EXPECT_EQ(engine.FindBrowser(id), nullptr) << "the browser is freed after its last event";

  Client refusing;
  refusing.action = CloseAction::kCancel;
  auto* kept = engine.CreateBrowser(host, refusing, "");
  // kCancel keeps the browser: only "close" is recorded and no before-close follows.
  kept->Close(true);
  EXPECT_EQ(refusing.events, std::vector<std::string>{"close"});
  engine.Shutdown();
  EXPECT_EQ(refusing.events, (std::vector<std::string>{"close", "before-close"})) << "shutdown closes everything";
  EXPECT_TRUE(engine.browsers().empty());
}

// Answers each request on a worker thread of its own. The destructor joins every worker, so each
// answer has finished before the handler is gone.
class EchoHandler final : public ResourceHandler {
 public:
  ~EchoHandler() override {
    for (auto& worker : workers_) worker.join();
  }
  void StartRequest(ResourceRequest request, std::shared_ptr<ResourceCompletion> completion) override {
    workers_.emplace_back([request, completion] {
      if (request.url.ends_with("/drop")) return;  // the completion goes unanswered
      ResourceResponse response;
      response.mime_type = "text/plain";
      response.body =
          std::make_unique<MemoryBodyReader>(request.method + " " + request.url + " " + request.body.bytes());
      completion->Continue(std::move(response));
    });
  }

 private:
  std::vector<std::thread> workers_;
};

TEST(FakeEngineTest, BrowsersKeepTheSettingsTheyWereCreatedWith) {
  ui::FakeHostArea host({0, 0, 100, 100});
  Client client;
  FakeEngine engine;
  engine.Start(EngineSettings{});
  BrowserSettings settings;
  settings.javascript = false;
  settings.webgl = true;
  settings.default_text_encoding = "windows-1251";
  settings.background_color = 0xFF102030u;
  settings.do_not_track = true;
  auto* given = static_cast<FakeBrowser*>(engine.CreateBrowser(host, client, "", settings));
  ASSERT_NE(given, nullptr);
  // Equality compares the whole settings value, so every field set above has to come back
  // unchanged.
  EXPECT_EQ(given->settings(), settings);
  auto* plain = static_cast<FakeBrowser*>(engine.CreateBrowser(host, client, ""));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->settings(), BrowserSettings{}) << "the short form leaves every setting to the engine";
}

TEST(FakeEngineTest, FetchRoutesBySchemeAndInternalHostAndSeesDroppedRequestsCancelled) {
  FakeEngine engine;
  auto scheme = std::make_shared<EchoHandler>();
  auto internal = std::make_shared<EchoHandler>();
  // Requests are routed by scheme to `scheme` and by host to `internal`, and both are registered
  // before Start.
  engine.RegisterScheme("tzv", scheme);
  engine.ServeInternalHost("kestrune.invalid", internal);
  engine.Start(EngineSettings{});

  // The scheme matches without regard to case: "TZV" reaches the handler registered as "tzv".
  FetchResult page = engine.Fetch({"GET", "TZV://any/page.htm", {}, "", 0});
  EXPECT_TRUE(page.completed);
  EXPECT_EQ(page.body, "GET TZV://any/page.htm ");
  FetchResult form = engine.Fetch({"POST", "http://kestrune.invalid/a.php", {}, "x=1", 0});
  EXPECT_EQ(form.body, "POST http://kestrune.invalid/a.php x=1");
  // A URL that has neither a registered scheme nor the internal host reaches no handler, and Fetch
  // throws.
  EXPECT_THROW(engine.Fetch({"GET", "http://elsewhere.example/", {}, "", 0}), Error);
  // The handler returns without answering. Fetch still completes and reports the request as
  // cancelled instead of waiting forever.
  FetchResult dropped = engine.Fetch({"GET", "tzv://any/drop", {}, "", 0});
  EXPECT_TRUE(dropped.completed);
  EXPECT_TRUE(dropped.cancelled);
}

}  // namespace
}  // namespace kestrune::engine
