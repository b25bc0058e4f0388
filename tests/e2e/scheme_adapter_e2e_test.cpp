// A real WebKit view under an X server loads a page of a brotli site archive through the scheme
// core and its engine adapter.
#include <gtest/gtest.h>

#include <cstdlib>

#include "package_writer/archive_writer.h"
#include "platform/engine/webkit_engine.h"
#include "platform/os/files/random_access_file.h"
#include "platform/ui/gtk_ui.h"
#include "scheme/scheme_engine_adapter.h"
#include "scheme/scheme_site_archive.h"
#include "scheme/scheme_worker_pool.h"
#include "support/scheme_test_fakes.h"
#include "support/webkit_test_engine.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Overrides none of the window's event handlers; these tests only need a window to host the view.
struct NoEvents : ui::WindowEvents {};

// Keeps the latest title and load status the view reports, so the tests can poll them from
// RunUntil predicates.
class TitleClient : public engine::BrowserClient {
 public:
  std::string title;
  int last_status = 0;
  void OnTitleChange(engine::Browser&, const std::string& text) override { title = text; }
  void OnLoadEnd(engine::Browser&, bool, int status, const std::string&) override { last_status = status; }
};

// A brotli site archive: a page, its style sheet (stored) and the error page.
std::string SiteArchiveBytes() {
  tools::ArchiveWriter writer;
  writer.Add("index.htm",
             "<html><head><title>From the archive</title><link rel='stylesheet' href='site.css'></head>"
             "<body>archive</body></html>",
             MethodBrotli);
  writer.Add("site.css", "body { color: #123456; }", MethodStored);
  // The error page of the archive; its title "Missing" is what the missing-page test waits for.
  writer.Add("zvintsys\\errormsg.htm", "<html><head><title>Missing</title></head></html>", MethodBrotli);
  return writer.Build();
}

// Everything the view's requests reach; lives for the whole process, like the engine.
struct ServedSite {
  // Members are built in declaration order and each one takes references to those above it, so
  // reordering them would hand a constructor an object not yet built.
  os::MemorySource source{SiteArchiveBytes()};
  TZVDeCompressor reader{source, 0};
  DeCompressorSiteArchive archive{reader};
  testing::FakePublication publication;
  testing::FakePhpRunner php;
  SchemeWorkerPool workers{2};
  testing::HeldQueue main_thread;
  SchemeContext context{publication, archive, nullptr, nullptr, php, workers, main_thread};
  SchemeRequestCore core{context};
};

class SchemeAdapterE2eTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Without DISPLAY it leaves every static null, and SetUp skips each
  // test before any of them is used. The objects are released from their owners and never deleted.
  // The site exists before the adapter that holds its core, and the scheme is registered before
  // the engine is started.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    app_ = test::CreateTestApplication().release();
    site_ = new ServedSite;
    engine_ = engine::CreateWebKitEngine(*app_).release();
    engine_->RegisterScheme("tzv", std::make_shared<SchemeEngineAdapter>(site_->core));
    test::StartTestEngine(*engine_);
  }
  void SetUp() override {
    // TearDown still runs after this skip, but browser_ and window_ are then null, so it does
    // nothing.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    window_ = app_->CreateWindow(events_, {"scheme", 800, 600});
    window_->Show();
  }
  void TearDown() override {
    if (browser_) {
      browser_->Close(true);
      // RunUntil with a predicate that never holds simply runs the loop for 50 ms, letting the
      // close be handled before the window goes away.
      app_->RunUntil([] { return false; }, 50ms);
    }
    window_.reset();
  }
  void Open(const std::string& url) {
    browser_ = engine_->CreateBrowser(*window_->BrowserHost(), client_, url);
    ASSERT_NE(browser_, nullptr);
  }
  // Runs the loop until the script's callback fills result, for up to 20 s; on a timeout the
  // expectation fails and an empty string is returned.
  std::string Evaluate(const std::string& code) {
    std::optional<engine::JsResult> result;
    browser_->EvaluateJavaScript(code, [&](engine::JsResult answer) { result = answer; });
    EXPECT_TRUE(app_->RunUntil([&] { return result.has_value(); }, 20s));
    return result ? result->value : "";
  }

  static inline ui::Application* app_ = nullptr;
  static inline ServedSite* site_ = nullptr;
  static inline engine::EngineApplication* engine_ = nullptr;
  NoEvents events_;
  std::unique_ptr<ui::Window> window_;
  TitleClient client_;
  engine::Browser* browser_ = nullptr;
};

TEST_F(SchemeAdapterE2eTest, APageOfTheSiteArchiveLoadsWithItsTitleAndStyleSheet) {
  Open("tzv://kestrune.invalid/index.htm");
  // ASSERT, since every later step needs the loaded page.
  ASSERT_TRUE(app_->RunUntil([&] { return client_.title == "From the archive"; }, 20s)) << client_.title;
  EXPECT_EQ(Evaluate("document.body.textContent"), "archive");
  // The title comes before the style sheet has loaded; the page's load event waits for it.
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       Evaluate("document.readyState") != "complete" && std::chrono::steady_clock::now() < deadline;) {
    // Polls every 50 ms until readyState is "complete" or the 20 s deadline passes; the color
    // check below then reports any failure.
    app_->RunUntil([] { return false; }, 50ms);
  }
  // #123456 gives red 0x12 = 18, green 0x34 = 52 and blue 0x56 = 86.
  EXPECT_EQ(Evaluate("getComputedStyle(document.body).color"), "rgb(18, 52, 86)");
}

TEST_F(SchemeAdapterE2eTest, AMissingPageShowsTheErrorPage) {
  // nothing.htm is not in the archive. The title and the status come through separate callbacks,
  // so each one is waited for on its own.
  Open("tzv://kestrune.invalid/nothing.htm");
  ASSERT_TRUE(app_->RunUntil([&] { return client_.title == "Missing"; }, 20s)) << client_.title;
  EXPECT_TRUE(app_->RunUntil([&] { return client_.last_status == 404; }, 20s)) << client_.last_status;
}

}  // namespace
}  // namespace kestrune
