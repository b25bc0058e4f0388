// PHP request bodies from a real WebKit view under an X server, through the engine's scheme, the
// request core and its PHP runner to real php-cgi: a large file uploaded through a form reaches
// PHP whole while the shell's peak memory grows far less than the file, bodies a page's script
// sends arrive whole, and one over PHP's post_max_size is refused before PHP sees it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/engine/webkit_engine.h"
#include "platform/ui/gtk_ui.h"
#include "scheme/scheme_engine_adapter.h"
#include "support/body_pattern.h"
#include "support/large_entry_archive.h"
#include "support/php_test_support.h"
#include "support/scheme_php_site.h"
#include "support/scheme_test_fakes.h"
#include "support/webkit_test_engine.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

struct NoEvents : ui::WindowEvents {};

// Records the page title, so tests can wait on a page load by its title.
class TitleClient : public engine::BrowserClient {
 public:
  std::string title;
  void OnTitleChange(engine::Browser&, const std::string& text) override { title = text; }
};

// A multipart form that posts the chosen file "picked" and a text field to upload_hash.php.
constexpr char kFormPage[] =
    "<html><head><title>Form</title></head><body>"
    "<form method='post' enctype='multipart/form-data' action='upload_hash.php'>"
    "<input type='file' name='picked' id='picked'><input name='title' value='holiday'></form>"
    "</body></html>";

// Everything the view's requests reach, with its own data folder and php-cgi pool; it lives for
// the whole process, like the engine.
struct ServedSite {
  ServedSite() {
    for (const char* script : {"upload_hash.php", "body_hash.php"})
      std::filesystem::copy_file(test::FixtureFolder() + "/" + script, data.path() + "/" + script);
    // PHP's own limits are far above the bodies; the shell's check reads the host's.
    std::ofstream(data.path() + "/php-cgi-fcgi.ini")
        << "post_max_size = 1G\nupload_max_filesize = 1G\nmax_input_time = -1\n";
    // Scripts run from the copied data folder rather than the fixture folder.
    php.publication.data_folder = data.path() + "/";
    php.archive.Add("index.htm", kFormPage);
    // The error page has a title, so a failure shows up in the page.
    php.archive.Add("zvintsys\\errormsg.htm", "<html><head><title>Error page</title></head></html>");
    php.pool.set_request_timeout(std::chrono::seconds(120));
  }
  test::TempFolder data;
  testing::SchemePhpSite php{data.path()};
};

// Walks the GTK widget tree recursively and collects every web view.
void FindWebViews(GtkWidget* widget, gpointer found) {
  if (WEBKIT_IS_WEB_VIEW(widget)) static_cast<std::vector<WebKitWebView*>*>(found)->push_back(WEBKIT_WEB_VIEW(widget));
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), FindWebViews, found);
}

// The user's pick in the file chooser of every view: `path`.
void AnswerFileChoosersWith(const std::string& path) {
  std::vector<WebKitWebView*> views;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) FindWebViews(GTK_WIDGET(item->data), &views);
  g_list_free(windows);
  using Handler = gboolean (*)(WebKitWebView*, WebKitFileChooserRequest*, gpointer);
  // A captureless lambda, so it converts to the plain function pointer G_CALLBACK needs. It
  // selects the one path and returns TRUE, so no chooser dialog is shown.
  const Handler answer = [](WebKitWebView*, WebKitFileChooserRequest* request, gpointer chosen) -> gboolean {
    const gchar* files[] = {static_cast<const char*>(chosen), nullptr};
    webkit_file_chooser_request_select_files(request, files);
    return TRUE;
  };
  for (WebKitWebView* view : views) {
    // Each handler owns a g_strdup copy of the path, freed by the destroy notify when the handler
    // is disconnected.
    g_signal_connect_data(
        view, "run-file-chooser", G_CALLBACK(answer), g_strdup(path.c_str()),
        [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
  }
}

class RequestBodyE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without an X server nothing is created, and SetUp then skips every test.
    if (!std::getenv("DISPLAY")) return;
    app_ = test::CreateTestApplication().release();
    site_ = new ServedSite;
    engine_ = engine::CreateWebKitEngine(*app_).release();
    engine_->RegisterScheme("tzv", std::make_shared<SchemeEngineAdapter>(site_->php.core));
    test::StartTestEngine(*engine_);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    // Reset for each test, since the second test lowers the limit to 3 MiB.
    site_->php.host.set_post_max_size(1ull << 30);
    window_ = app_->CreateWindow(events_, {"bodies", 800, 600});
    window_->Show();
    browser_ = engine_->CreateBrowser(*window_->BrowserHost(), client_, "tzv://kestrune.invalid/index.htm");
    ASSERT_NE(browser_, nullptr);
    // The form page loaded once its title reads "Form", within 20 seconds.
    ASSERT_TRUE(app_->RunUntil([&] { return client_.title == "Form"; }, 20s)) << client_.title;
  }
  void TearDown() override {
    if (browser_) {
      browser_->Close(true);
      // Pumps the loop briefly so the close can take effect before the window goes.
      app_->RunUntil([] { return false; }, 50ms);
    }
    window_.reset();
  }
  std::string Evaluate(const std::string& code) {
    std::optional<engine::JsResult> result;
    browser_->EvaluateJavaScript(code, [&](engine::JsResult answer) { result = answer; });
    EXPECT_TRUE(app_->RunUntil([&] { return result.has_value(); }, 20s));
    // Returns an empty string when no result came back within 20 seconds.
    return result ? result->value : "";
  }
  // Waits until the page's expression is no longer empty, and returns it.
  std::string WaitFor(const std::string& expression, std::chrono::seconds most = 120s) {
    std::string value;
    const auto deadline = std::chrono::steady_clock::now() + most;
    // Polls about every 50 ms, pumping the loop between evaluations, until a value appears or the
    // deadline passes.
    while ((value = Evaluate(expression)).empty() && std::chrono::steady_clock::now() < deadline)
      app_->RunUntil([] { return false; }, 50ms);
    return value;
  }

  static inline ui::Application* app_ = nullptr;
  static inline ServedSite* site_ = nullptr;
  static inline engine::EngineApplication* engine_ = nullptr;
  NoEvents events_;
  std::unique_ptr<ui::Window> window_;
  TitleClient client_;
  engine::Browser* browser_ = nullptr;
};

TEST_F(RequestBodyE2eTest, ALargeFileUploadedThroughAFormReachesPhpWholeInBoundedMemory) {
  constexpr uint64_t kSize = 128ull << 20;
  test::TempFolder files;
  const std::string path = files.path() + "/large.bin";
  {
    std::ofstream file(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    // Written in 1 MiB pieces of the shared pattern, so PHP's hash can be compared with
    // BodyPatternHash.
    for (uint64_t at = 0; at < kSize; at += piece.size()) {
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = testing::BodyPatternByte(at + i);
      file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  AnswerFileChoosersWith(path);
  // The click raises run-file-chooser, which the handlers above answer.
  Evaluate("document.getElementById('picked').click(); 1");
  ASSERT_EQ(WaitFor("document.getElementById('picked').files.length == 1 ? 'picked' : ''", 20s), "picked");

  const long before = testing::RestartPeakMemoryKiB();
  Evaluate("document.forms[0].submit(); 1");
  const std::string answer = WaitFor(
      "document.body && document.body.textContent.indexOf('post:') >= 0 ? "
      "document.body.textContent : ''");
  const long grown = testing::ProcessStatusKiB("VmHWM") - before;
  EXPECT_NE(
      answer.find("picked: size=" + std::to_string(kSize) + " hash=" + testing::BodyPatternHash(kSize) + " error=0\n"),
      std::string::npos)
      << answer.substr(0, 400);
  EXPECT_NE(answer.find("post:title=holiday"), std::string::npos) << answer.substr(0, 400);
  if (testing::kPeakMemoryTellsTheCodesUse) {
    // 128 MiB / 1024 / 4 is 32768 KiB: the peak may grow by at most a quarter of the file.
    EXPECT_LT(grown, static_cast<long>(kSize / 1024 / 4)) << "peak memory grew by " << grown << " KiB";
  }
}

TEST_F(RequestBodyE2eTest, BodiesAPageSendsArriveWholeAndOneOverPostMaxSizeIsRefused) {
  // The shell's own limit; the cases sit below it, exactly at it, and one byte past it.
  site_->php.host.set_post_max_size(3u << 20);
  struct Case {
    const char* name;
    uint64_t size;
    const char* status;
  };
  const Case cases[] = {
      {"several reads", (2u << 20) + 3, "200"},
      {"exactly the limit", 3u << 20, "200"},
      {"one byte over", (3u << 20) + 1, "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string size = std::to_string(c.size);
    // The script fills the body with (i * 7 + floor(i / 4099)) & 0xFF, which must match the test's
    // pattern for the hash comparison to hold. window.sent receives the status, a newline and the
    // answer, or "failed …" when the fetch is rejected.
    Evaluate(
        "window.sent = ''; (function () {"
        " const body = new Uint8Array(" +
        size +
        ");"
        " for (let i = 0; i < body.length; ++i) body[i] = (i * 7 + Math.floor(i / 4099)) & 0xFF;"
        " fetch('body_hash.php', {method: 'POST', body: body}).then(async (r) => {"
        "   window.sent = r.status + '\\n' + await r.text(); },"
        "   (e) => { window.sent = 'failed ' + e; });"
        "})(); 1");
    const std::string answer = WaitFor("window.sent");
    // The first line of window.sent is the HTTP status.
    EXPECT_EQ(answer.substr(0, answer.find('\n')), c.status) << answer.substr(0, 300);
    if (std::string(c.status) == "200") {
      EXPECT_NE(
          answer.find("length=" + size + "\nhash=" + testing::BodyPatternHash(c.size) + "\ncontent_length=" + size),
          std::string::npos)
          << answer.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace kestrune
