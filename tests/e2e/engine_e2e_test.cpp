// The engine layer end to end on WebKitGTK under an X server (Xvfb): a real window and view,
// pages from the private scheme and from the internal host through the loopback proxy, with
// cookies, a POST answered by a redirect, a streamed body, script results and PDF export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/engine/webkit_engine.h"
#include "platform/ui/gtk_ui.h"
#include "support/loopback_http_server.h"
#include "support/webkit_test_engine.h"

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;
// The host the handler serves through ServeInternalHost; the redirect target of /form and the URLs
// the tests open spell it out in full, so a change here must be made there as well.
constexpr const char* kHost = "kestrune.invalid";
// Upper bound for every WaitFor and for the CaseBrowser teardown: the application's loop is pumped
// at most this long before the wait reports failure.
constexpr auto kWait = 60s;

// One canned answer from SiteHandler::Answer; the brace lists there fill status, mime, headers and
// body in this order, and the defaults describe a 200 HTML page.
struct Page {
  int status = 200;
  std::string mime = "text/html";
  HttpHeaders headers;
  std::string body;
};

// Answers from worker threads, as the runtime's handler does; notes every request.
class SiteHandler final : public ResourceHandler {
 public:
  // Joins every worker while holding mutex_, and StartRequest takes the same lock, so no worker is
  // added during the join and none outlives the handler whose Answer and seen_ it uses.
  ~SiteHandler() override {
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
  }
  // Notes the request and reserves its slot in seen_, then gives reading the body and answering to
  // a new thread; the completion is shared with that thread, which calls Continue exactly once.
  void StartRequest(ResourceRequest request, std::shared_ptr<ResourceCompletion> completion) override {
    std::lock_guard lock(mutex_);
    size_t index = 0;
    {
      std::lock_guard seen_lock(seen_mutex_);
      // The slot index is taken before push_back, so the worker writes its body back into its own
      // entry even after later requests have been appended.
      index = seen_.size();
      seen_.push_back(request);
      seen_.back().body = {};  // noted as the worker reads it
    }
    // The request is moved into the worker, so the entry in seen_ is the copy made just above,
    // taken before the move.
    workers_.emplace_back([this, request = std::move(request), completion, index] {
      // A body the endpoint streams is read here, on the worker, as the runtime's handler does.
      std::string body = request.body.bytes();
      // A body can arrive as bytes, as a source or both; the source's chunks are appended after
      // the bytes.
      if (RequestBodySource* source = request.body.source()) {
        char buffer[4096];
        // Each Read returns how many bytes it put in buffer; a return of 0 ends the body.
        for (size_t got; (got = source->Read(buffer)) > 0;) body.append(buffer, got);
      }
      {
        std::lock_guard seen_lock(seen_mutex_);
        // Written back under seen_mutex_, so a seen() taken after the response holds the full
        // body, e.g. "name=x" for the form POST.
        seen_[index].body = body;
      }
      Page page = Answer(request);
      ResourceResponse response;
      response.status = page.status;
      // Only 302 and 404 get their own reason phrase; every other status, the 405 of /form
      // included, is sent with "OK".
      response.status_text = page.status == 302 ? "Found" : page.status == 404 ? "Not Found" : "OK";
      response.mime_type = page.mime;
      response.headers = page.headers;
      // The length comes from the body itself, so the 3 MiB of /big is announced in full before
      // MemoryBodyReader streams it.
      response.content_length = page.body.size();
      response.body = std::make_unique<MemoryBodyReader>(page.body);
      completion->Continue(std::move(response));
    });
  }
  // Returns a copy made under the lock, so a test can walk it while workers may still be writing
  // bodies into seen_.
  std::vector<ResourceRequest> seen() {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }

 private:
  static std::string PathOf(const std::string& url) {
    size_t host = url.find("://");
    size_t path = url.find('/', host == std::string::npos ? 0 : host + 3);
    return path == std::string::npos ? "/" : url.substr(path);
  }
  // Maps a path to a page; most tests know a load has finished from the title or text of the page
  // given here.
  Page Answer(const ResourceRequest& request) {
    std::string path = PathOf(request.url);
    if (path == "/index.htm")
      return {200, "text/html", {}, "<html><head><title>Scheme page</title></head><body>tzv</body></html>"};
    if (path == "/page") {
      // Sets sid=42 for the whole site, which /counter then echoes, and carries the form that
      // posts name=x to /form.
      return {200,
              "text/html",
              {{"Set-Cookie", "sid=42; Path=/"}},
              "<html><head><title>Proxy page</title></head><body>"
              "<form method='post' action='/form'><input name='name' value='x'></form></body></html>"};
    }
    if (path == "/counter") {
      // Echoes the Cookie header, or "none" without one, so a title of "cookie=sid=42" shows the
      // cookie from /page was sent back.
      auto cookie = FindHeader(request.headers, "Cookie");
      return {200, "text/plain", {}, "cookie=" + cookie.value_or("none")};
    }
    if (path == "/form") {
      // Anything but a POST gets 405; a POST gets a 302 to the absolute /landed URL, whose title
      // "Landed" tells the test the redirect was followed.
      if (request.method != "POST") return {405, "text/plain", {}, "POST only"};
      return {302, "text/html", {{"Location", "http://kestrune.invalid/landed"}}, ""};
    }
    if (path == "/landed") return {200, "text/html", {}, "<html><head><title>Landed</title></head></html>"};
    // The attachment disposition makes the engine treat this as a download with the suggested name
    // report.csv rather than show it.
    if (path == "/report.csv") {
      return {200, "text/csv", {{"Content-Disposition", "attachment; filename=\"report.csv\""}}, "a;b\n1;2\n"};
    }
    // The title reads "Scripted" only if the inline script ran and stays "Static" otherwise; the
    // JavaScript settings tests rely on this.
    if (path == "/scripted") {
      return {200,
              "text/html",
              {},
              "<html><head><title>Static</title><script>document.title = 'Scripted';</script></head></html>"};
    }
    // No charset anywhere: the browser's default text encoding decides what 0xC0 is.
    if (path == "/empty") return {200, "text/html", {}, "<html><head><title>Empty</title></head><body></body></html>"};
    // Each case of AnUnlabelledPageIsReadInTheDefaultTextEncoding pairs an encoding with the
    // character this one byte is expected to become.
    if (path == "/unlabelled") return {200, "text/html", {}, "<html><body>\xC0</body></html>"};
    // An internal page that shows the address after "src=" in a frame and puts what the frame
    // posts to it into its title.
    if (path.starts_with("/frame-host?src=")) {
      // substr(16) skips exactly "/frame-host?src=", so the rest of the path, the outside server's
      // page URL, becomes the iframe's src; the listener puts whatever the frame posts into the
      // title.
      return {200,
              "text/html",
              {},
              "<html><head><title>Frame host</title><script>addEventListener('message', function (e) {"
              " document.title = 'frame says ' + e.data; });</script></head><body><iframe src='" +
                  path.substr(16) + "'></iframe></body></html>"};
    }
    // 3 * 1024 * 1024 = 3145728 bytes of 'k'; LargeBodiesStreamWhole compares the fetched
    // byteLength against the same product.
    if (path == "/big") return {200, "application/octet-stream", {}, std::string(3 * 1024 * 1024, 'k')};
    // Every other path, including /form answered with GET, falls through to here as 404 unless
    // caught above.
    return {404, "text/plain", {}, "missing"};
  }

  // mutex_ guards only workers_; workers take only seen_mutex_, so the destructor can hold mutex_
  // while joining and a worker still noting its body can finish and be joined.
  std::mutex mutex_;       // the workers
  std::mutex seen_mutex_;  // the requests noted
  std::vector<ResourceRequest> seen_;
  std::vector<std::thread> workers_;
};

// Records every callback into public fields the test reads after WaitFor, and answers from fields
// the test sets beforehand: dialog_handling, download_path, popup_placement, grant and
// hold_replies.
class RecordingClient : public BrowserClient {
 public:
  // kDefault leaves a page dialog to the engine itself; the other values are set by the dialog
  // tests before the script runs.
  JsDialogHandling dialog_handling = JsDialogHandling::kDefault;
  std::vector<JsDialogRequest> dialogs;
  std::string download_path;
  std::vector<DownloadItem> downloads;
  // Threads that answer dialogs later; the destructor joins them so none outlives the client whose
  // callbacks they call.
  std::vector<std::thread> answerers;
  ~RecordingClient() override {
    for (auto& answerer : answerers) answerer.join();
  }
  // With kHandled a thread answers true with the text "typed": a confirm then yields true and a
  // prompt "typed", which gives the title "confirm true prompt typed".
  JsDialogHandling OnJsDialog(Browser&, const JsDialogRequest& request,
                              std::shared_ptr<JsDialogCallback> callback) override {
    dialogs.push_back(request);
    if (dialog_handling == JsDialogHandling::kHandled) {
      // Answered later from another thread, as the window's dialog protocol does.
      answerers.emplace_back([callback] { callback->Continue(true, "typed"); });
    }
    return dialog_handling;
  }
  // With no path set, false leaves the download to the layer; otherwise the item is sent to
  // download_path and true is returned.
  bool OnBeforeDownload(Browser&, const DownloadItem& item, std::shared_ptr<DownloadCallback> callback) override {
    downloads.push_back(item);
    if (download_path.empty()) return false;
    callback->Continue(download_path, false);
    return true;
  }
  // Updates go into the same vector as the first notice, so front() holds the announcement with
  // its name and type and back() the latest state.
  void OnDownloadUpdated(Browser&, const DownloadItem& item) override { downloads.push_back(item); }
  bool created = false;
  int load_ends = 0;
  int last_status = 0;
  std::string title;
  std::vector<std::string> navigations;
  // The created browser is kept so a popup test can reach the browser the engine made for it
  // through the popup's own client.
  void OnAfterCreated(Browser& browser) override {
    created = true;
    created_browser = &browser;
  }
  // load_ends counts every finished load, so a test that loads again compares against a count
  // taken beforehand; last_status keeps only the latest status.
  void OnLoadEnd(Browser&, bool, int status, const std::string&) override {
    ++load_ends;
    last_status = status;
  }
  void OnTitleChange(Browser&, const std::string& text) override { title = text; }
  PopupPlacement popup_placement;
  std::vector<PopupRequest> popups;
  // Every request is noted; the returned placement decides where the popup goes, and a
  // default-constructed one gets it cancelled, as the second half of the popup test checks.
  PopupPlacement OnBeforePopup(Browser&, const PopupRequest& request) override {
    popups.push_back(request);
    return popup_placement;
  }
  Browser* created_browser = nullptr;
  std::vector<ProcessMessage> page_messages;
  std::vector<PermissionRequest> permissions;
  uint32_t grant = 0;  // 0: leave the request to the layer's default
  // Returning false hands the request to the layer's default, which the permission test shows to
  // deny (error code 1).
  bool OnPermissionRequest(Browser&, const PermissionRequest& request,
                           std::shared_ptr<PermissionCallback> callback) override {
    permissions.push_back(request);
    if (grant == 0) return false;
    callback->Continue(grant);
    return true;
  }
  // Answers "kvrgetstr" with "value of <key>" and "kvrgetvar" with its default, under the
  // request's id; with hold_replies, the "kvrgetvar" answers wait in held.
  bool hold_replies = false;
  std::vector<ProcessMessage> held;
  // Notes every message, then answers the two names that expect a reply; true is returned for
  // every message, answered or not.
  bool OnProcessMessage(Browser& browser, const ProcessMessage& message) override {
    page_messages.push_back(message);
    if (message.name == "kvrgetstr" && !message.arguments.empty()) {
      std::string key = std::get<std::string>(message.arguments[0]);
      // The reply carries value then key, under the request's own id, so the page can match it to
      // the callback that asked.
      browser.SendProcessMessage({"kvrres", {std::string("value of ") + key, key}, message.request_id});
    }
    if (message.name == "kvrgetvar" && message.arguments.size() == 2) {
      // The request's arguments are key then default; the reply swaps them, so
      // GetGlobalVariable('same', 'first', ...) is answered with "first".
      ProcessMessage reply{"kvrres", {message.arguments[1], message.arguments[0]}, message.request_id};
      if (hold_replies) {
        // Held replies let the test send them back itself, in any order, with SendProcessMessage.
        held.push_back(reply);
      } else {
        browser.SendProcessMessage(reply);
      }
    }
    return true;
  }
  // The names and lists of the page messages, without their ids and frames.
  std::vector<ProcessMessage> MessageLists() const {
    // Keeps only name and arguments, so the tests can compare against literal lists without the
    // per-run ids and frame URLs.
    std::vector<ProcessMessage> lists;
    for (const ProcessMessage& message : page_messages) lists.push_back({message.name, message.arguments});
    return lists;
  }
  // Notes each navigation's URL; returning false lets it go on, as the pages that follow do load.
  bool OnBeforeBrowse(Browser&, const NavigationInfo& navigation) override {
    navigations.push_back(navigation.url);
    return false;
  }
};

// Window events with the base class's own behaviour; CreateWindow needs an events object and the
// tests react to none.
struct NoEvents : ui::WindowEvents {};

class EngineE2eTest : public ::testing::Test {
 protected:
  // One application and engine serve the whole suite and are never freed; without DISPLAY nothing
  // is made and SetUp skips every test, so the null statics are never used.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    app_ = test::CreateTestApplication().release();
    auto handler = std::make_shared<SiteHandler>();
    handler_ = handler.get();
    // handler_holder_ keeps the handler alive for the suite, while handler_ is the plain pointer
    // the tests use for seen().
    handler_holder_ = handler;
    engine_ = CreateWebKitEngine(*app_).release();
    engine_->RegisterScheme("tzv", handler);
    engine_->ServeInternalHost(kHost, handler);
    test::StartTestEngine(*engine_);  // no cache folder: an in-memory profile
  }

  // A fresh 800x600 window per test; its title "engine" is the exact name the xdotool search in
  // the dialog test looks for.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    window_ = app_->CreateWindow(events_, {"engine", 800, 600});
    window_->Show();
  }
  void TearDown() override {
    // The test's browser is closed and the loop pumped for 50ms before the window it lives in is
    // destroyed.
    if (browser_) {
      browser_->Close(true);
      app_->RunUntil([] { return false; }, 50ms);
    }
    window_.reset();
  }

  // Puts the browser in client_ and browser_, so the single-argument Evaluate and the fixture's
  // checks apply to it; each test calls it at most once.
  Browser& Open(const std::string& url) {
    browser_ = engine_->CreateBrowser(*window_->BrowserHost(), client_, url);
    EXPECT_NE(browser_, nullptr);
    return *browser_;
  }
  // One browser of a table case: created with its settings, closed (and gone) when the case ends.
  struct CaseBrowser {
    RecordingClient client;
    Browser* browser = nullptr;
    ~CaseBrowser() {
      if (!browser) return;
      // The id is read before Close, and the wait ends only when the engine no longer finds it, so
      // the next table case starts with this browser gone.
      const int id = browser->Identifier();
      browser->Close(true);
      app_->RunUntil([&] { return engine_->FindBrowser(id) == nullptr; }, kWait);
    }
  };
  void OpenCase(CaseBrowser& slot, const std::string& url, const BrowserSettings& settings) {
    slot.browser = engine_->CreateBrowser(*window_->BrowserHost(), slot.client, url, settings);
    ASSERT_NE(slot.browser, nullptr);
  }
  // Pumps the application loop until done holds or kWait passes; the result is what the tests
  // assert on.
  bool WaitFor(const std::function<bool()>& done) { return app_->RunUntil(done, kWait); }
  JsResult Evaluate(const std::string& code) { return Evaluate(*browser_, code); }
  // Waits on the callback's result; after a timeout it has already failed the test and returns a
  // default JsResult rather than blocking further.
  JsResult Evaluate(Browser& browser, const std::string& code) {
    std::optional<JsResult> result;
    browser.EvaluateJavaScript(code, [&](JsResult answer) { result = answer; });
    EXPECT_TRUE(WaitFor([&] { return result.has_value(); }));
    return result.value_or(JsResult{});
  }

  static inline ui::Application* app_ = nullptr;
  static inline EngineApplication* engine_ = nullptr;
  static inline SiteHandler* handler_ = nullptr;
  static inline std::shared_ptr<SiteHandler> handler_holder_;
  NoEvents events_;
  std::unique_ptr<ui::Window> window_;
  RecordingClient client_;
  Browser* browser_ = nullptr;
};

TEST_F(EngineE2eTest, PrivateSchemePageLoadsWithItsTitleAndRunsScript) {
  Browser& browser = Open("tzv://kestrune.invalid/index.htm");
  ASSERT_TRUE(WaitFor([&] { return client_.load_ends > 0 && client_.title == "Scheme page"; })) << client_.title;
  EXPECT_TRUE(client_.created);
  EXPECT_EQ(client_.last_status, 200);
  EXPECT_EQ(browser.Url(), "tzv://kestrune.invalid/index.htm");
  // The page's body text "tzv" joined with 6 * 7 gives "tzv42", showing script sees the handler's
  // page content.
  JsResult sum = Evaluate("document.body.textContent + (6 * 7)");
  EXPECT_TRUE(sum.ok);
  EXPECT_EQ(sum.value, "tzv42");
  // A call to an undefined function comes back with ok false instead of leaving the wait to time
  // out.
  JsResult failure = Evaluate("no_such_function()");
  EXPECT_FALSE(failure.ok);
  ASSERT_FALSE(client_.navigations.empty());
  EXPECT_EQ(client_.navigations.front(), "tzv://kestrune.invalid/index.htm");
}

TEST_F(EngineE2eTest, InternalHostKeepsItsAddressCookiesAndRedirectsThroughTheProxy) {
  Browser& browser = Open("http://kestrune.invalid/page");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Proxy page"; })) << client_.title;
  // The proxy must not change the address the page sees: location.href is still the internal
  // host's URL.
  EXPECT_EQ(Evaluate("location.href").value, "http://kestrune.invalid/page") << "the page keeps its own address";

  // The cookie the page set comes back on the next request.
  browser.ExecuteJavaScript("fetch('/counter').then(r => r.text()).then(t => document.title = t);", "", 0);
  // fetch goes to the same origin, so the cookie set by /page is sent along and echoed into the
  // title.
  ASSERT_TRUE(WaitFor([&] { return client_.title.starts_with("cookie="); }));
  EXPECT_EQ(client_.title, "cookie=sid=42");

  // A POST answered with a redirect lands on the target.
  browser.ExecuteJavaScript("document.forms[0].submit();", "", 0);
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Landed"; })) << client_.title;
  EXPECT_EQ(browser.Url(), "http://kestrune.invalid/landed");

  // Taken after the landing, so the POST's body has already been written back by its worker.
  auto seen = handler_->seen();
  auto post = std::find_if(seen.begin(), seen.end(), [](auto& r) { return r.url.ends_with("/form"); });
  ASSERT_NE(post, seen.end());
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->body, "name=x");
  // Holds every request the handler saw to carry no Proxy-Authorization header.
  for (const auto& request : seen) {
    EXPECT_FALSE(FindHeader(request.headers, "Proxy-Authorization")) << request.url;
  }
}

TEST_F(EngineE2eTest, LargeBodiesStreamWhole) {
  Browser& browser = Open("http://kestrune.invalid/page");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Proxy page"; }));
  browser.ExecuteJavaScript(
      "fetch('/big').then(r => r.arrayBuffer()).then(b => document.title = 'big ' + b.byteLength);", "", 0);
  ASSERT_TRUE(WaitFor([&] { return client_.title.starts_with("big "); }));
  EXPECT_EQ(client_.title, "big " + std::to_string(3 * 1024 * 1024));
}

TEST_F(EngineE2eTest, PrintToPdfWritesAPdfFileAndASnapshotIsSaved) {
  Browser& browser = Open("tzv://kestrune.invalid/index.htm");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Scheme page"; }));
  // Named with the process id so concurrent runs of the suite write to different folders.
  auto folder = std::filesystem::temp_directory_path() / ("kestrune-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::string pdf = (folder / "page.pdf").string();
  std::optional<bool> printed;
  PdfSettings settings;
  settings.landscape = true;
  browser.PrintToPdf(pdf, settings, [&](bool ok) { printed = ok; });
  ASSERT_TRUE(WaitFor([&] { return printed.has_value(); }));
  EXPECT_TRUE(*printed);
  std::ifstream file(pdf, std::ios::binary);
  // The first five bytes of the written file must be the PDF signature "%PDF-".
  std::string head(5, '\0');
  file.read(head.data(), 5);
  EXPECT_EQ(head, "%PDF-");

  // The snapshot goes to the build folder and is left there after the test.
  std::string png = std::string(KESTRUNE_BINARY_DIR) + "/engine-e2e-window.png";
  std::optional<bool> saved;
  browser.SaveSnapshot(png, [&](bool ok) { saved = ok; });
  ASSERT_TRUE(WaitFor([&] { return saved.has_value(); }));
  EXPECT_TRUE(*saved);
  // More than 100 bytes is taken as a sign the file holds an image and not just a header.
  EXPECT_GT(std::filesystem::file_size(png), 100u);
  std::filesystem::remove_all(folder);
}

TEST_F(EngineE2eTest, PageDialogsAreAnsweredLaterOrSuppressed) {
  Browser& browser = Open("tzv://kestrune.invalid/index.htm");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Scheme page"; }));
  // From here dialogs are answered later by answerer threads; the page's script waits for each
  // answer in turn.
  client_.dialog_handling = JsDialogHandling::kHandled;
  browser.ExecuteJavaScript("document.title = 'confirm ' + confirm('Sure?') + ' prompt ' + prompt('Name', 'x');", "",
                            0);
  ASSERT_TRUE(WaitFor([&] { return client_.title.starts_with("confirm "); })) << client_.title;
  // Two dialogs in order: the confirm, then the prompt with its default text "x".
  EXPECT_EQ(client_.title, "confirm true prompt typed");
  ASSERT_EQ(client_.dialogs.size(), 2u);
  EXPECT_EQ(client_.dialogs[0].type, JsDialogType::kConfirm);
  EXPECT_EQ(client_.dialogs[0].message, "Sure?");
  EXPECT_EQ(client_.dialogs[1].type, JsDialogType::kPrompt);
  EXPECT_EQ(client_.dialogs[1].default_prompt_text, "x");

  // Suppressed, the alert returns at once and the confirm yields false, giving "suppressed false".
  client_.dialog_handling = JsDialogHandling::kSuppress;
  browser.ExecuteJavaScript("alert('quiet'); document.title = 'suppressed ' + confirm('Sure?');", "", 0);
  ASSERT_TRUE(WaitFor([&] { return client_.title.starts_with("suppressed "); }));
  EXPECT_EQ(client_.title, "suppressed false");
}

// A dialog the client leaves to the engine stays open until a person answers it: the layer's
// unused answer must not close it with "no" behind the user's back.
TEST_F(EngineE2eTest, ADialogLeftToTheEngineWaitsForThePerson) {
  // The dialog is answered by a real Return key press sent with xdotool, so without the tool the
  // test cannot run.
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  Browser& browser = Open("tzv://kestrune.invalid/index.htm");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Scheme page"; }));
  client_.dialog_handling = JsDialogHandling::kDefault;
  browser.ExecuteJavaScript("document.title = 'answered ' + confirm('Leave it to the engine?');", "", 0);
  ASSERT_TRUE(WaitFor([&] { return client_.dialogs.size() == 1; }));
  // 700ms with the dialog open: if the layer had answered it, the title would already have
  // changed.
  app_->RunUntil([] { return false; }, 700ms);
  EXPECT_EQ(client_.title, "Scheme page") << "the dialog was answered without the user";
  // A key sent before the dialog has the focus is lost: sent again until the page has its answer.
  for (int attempt = 0; attempt < 20 && !client_.title.starts_with("answered "); ++attempt) {
    // Finds the visible window named exactly "engine", focuses it and presses Return, which
    // accepts the confirm and so gives "answered true".
    std::system("xdotool search --sync --onlyvisible --name '^engine$' windowfocus --sync key Return >/dev/null 2>&1");
    app_->RunUntil([&] { return client_.title.starts_with("answered "); }, 60s);
  }
  ASSERT_TRUE(client_.title.starts_with("answered ")) << client_.title;
  EXPECT_EQ(client_.title, "answered true");
}

TEST_F(EngineE2eTest, AnAttachmentIsSavedWhereTheClientSaysReplacingAFileThere) {
  auto folder = std::filesystem::temp_directory_path() / ("kestrune-dl-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  client_.download_path = (folder / "saved.csv").string();
  std::ofstream(client_.download_path) << "an older file the user agreed to replace";
  Browser& browser = Open("http://kestrune.invalid/page");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Proxy page"; }));
  browser.LoadUrl("http://kestrune.invalid/report.csv");
  // Waits until the latest item reports complete; the file written before must then hold the
  // served CSV, replaced in full.
  ASSERT_TRUE(WaitFor([&] { return !client_.downloads.empty() && client_.downloads.back().complete; }));
  EXPECT_EQ(client_.downloads.front().suggested_name, "report.csv");
  EXPECT_EQ(client_.downloads.front().mime_type, "text/csv");
  EXPECT_EQ(client_.downloads.back().full_path, client_.download_path);
  std::ifstream file(client_.download_path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "a;b\n1;2\n");
  std::filesystem::remove_all(folder);
}

TEST_F(EngineE2eTest, AnAttachmentForARelativePathEndsUnsavedInsteadOfWaiting) {
  // A path with no folder, relative to the current directory; the layer must end the download
  // rather than leave it waiting.
  client_.download_path = "kestrune-relative-" + std::to_string(getpid()) + ".csv";
  Browser& browser = Open("http://kestrune.invalid/page");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Proxy page"; }));
  browser.LoadUrl("http://kestrune.invalid/report.csv");
  // The wait ends once the latest item is no longer in progress; it must then be incomplete and no
  // file may exist at that path.
  ASSERT_TRUE(WaitFor([&] { return !client_.downloads.empty() && !client_.downloads.back().in_progress; }));
  EXPECT_FALSE(client_.downloads.back().complete);
  EXPECT_FALSE(std::filesystem::exists(client_.download_path));
}

TEST_F(EngineE2eTest, APopupGoesWhereTheClientPlacesItWithItsFeatures) {
  Browser& browser = Open("tzv://kestrune.invalid/index.htm");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Scheme page"; }));
  NoEvents popup_events;
  // A separate 400x300 window with its own client receives the popup, so its creation and title
  // are seen apart from the opener's.
  auto popup_window = app_->CreateWindow(popup_events, {"popup", 400, 300});
  popup_window->Show();
  RecordingClient popup_client;
  // The placement names the popup window's host area and the client that will receive the popup's
  // callbacks.
  client_.popup_placement = PopupPlacement{popup_window->BrowserHost(), &popup_client};
  browser.ExecuteJavaScript("window.open('tzv://kestrune.invalid/index.htm', 'pop', 'width=320,height=240');", "", 0);
  ASSERT_TRUE(WaitFor([&] { return popup_client.created && popup_client.title == "Scheme page"; }));
  ASSERT_EQ(client_.popups.size(), 1u);
  EXPECT_EQ(client_.popups[0].target_url, "tzv://kestrune.invalid/index.htm");
  Browser* popup = popup_client.created_browser;
  ASSERT_NE(popup, nullptr);
  EXPECT_TRUE(popup->IsPopup());
  EXPECT_NE(popup->Identifier(), browser.Identifier());
  EXPECT_TRUE(popup->Features().width_set);
  EXPECT_EQ(popup->Features().width, 320);
  // WebKit's window geometry may add its own allowance for window chrome to the height.
  EXPECT_TRUE(popup->Features().height_set);
  EXPECT_GE(popup->Features().height, 240);
  int popup_id = popup->Identifier();
  popup->Close(true);
  // The popup is closed and its disappearance awaited before the second half, so only the opener
  // remains.
  ASSERT_TRUE(WaitFor([&] { return engine_->FindBrowser(popup_id) == nullptr; }));

  // An empty placement must cancel the popup: window.open then returns null and the title reads
  // "refused true".
  client_.popup_placement = {};
  browser.ExecuteJavaScript("document.title = 'refused ' + (window.open('tzv://kestrune.invalid/index.htm') === null);",
                            "", 0);
  ASSERT_TRUE(WaitFor([&] { return client_.title.starts_with("refused "); }));
  EXPECT_EQ(client_.title, "refused true") << "without a placement the popup is cancelled";
}

TEST_F(EngineE2eTest, PageBridgeCarriesCallsToTheShellAndAnswersBack) {
  Browser& browser = Open("http://kestrune.invalid/page");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Proxy page"; }));
  // The refused calls come before the three good ones; only those three may reach the shell, in
  // this order.
  browser.ExecuteJavaScript(
      "kestrune.GotoPage('only-url');"     // too few arguments: nothing is sent
      "resizeTo(-5, 10); moveTo(1.5, 2);"  // not unsigned whole numbers: nothing is sent
      "resizeTo(300, 200);"
      "kestrune.SetGlobalVariable('v', 12, true);"
      "kestrune.GetString('Greeting', function (value) { document.title = value; });",
      "", 0);
  ASSERT_TRUE(WaitFor([&] { return client_.title == "value of Greeting"; })) << client_.title;
  // SetGlobalVariable's 12 arrives as the string "12", while resizeTo's sizes arrive as 32-bit
  // integers.
  std::vector<ProcessMessage> expected = {
      {"kvrresizewin", {int32_t{300}, int32_t{200}}},
      {"kvrsetvar", {std::string("v"), std::string("12"), true}},
      {"kvrgetstr", {std::string("Greeting")}},
  };
  EXPECT_EQ(client_.MessageLists(), expected);
  // Each request has an id of its own and names the frame that sent it, as the engine saw it.
  std::set<uint64_t> ids;
  for (const ProcessMessage& message : client_.page_messages) {
    ids.insert(message.request_id);
    EXPECT_EQ(message.frame_url, "http://kestrune.invalid/page");
  }
  // Three messages with three distinct ids, and no request uses id 0.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_EQ(Evaluate("typeof kestrune.GetGlobalVariable + ' ' + String(kestrune.GotoPage('a', 'b'))").value,
            "function undefined");
}

// Two requests with the same key in flight, answered in the opposite order: each callback gets
// its own answer.
TEST_F(EngineE2eTest, TwoRequestsWithTheSameKeyEachGetTheirOwnAnswer) {
  Browser& browser = Open("tzv://kestrune.invalid/index.htm");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Scheme page"; }));
  client_.hold_replies = true;
  browser.ExecuteJavaScript(
      "window.seen = [];"
      "kestrune.GetGlobalVariable('same', 'first', function (v) { seen.push('1:' + v); });"
      "kestrune.GetGlobalVariable('same', 'second', function (v) { seen.push('2:' + v);"
      "  document.title = seen.join(','); });",
      "", 0);
  // Both requests are held, so neither callback has run when the replies are sent back.
  ASSERT_TRUE(WaitFor([&] { return client_.held.size() == 2; }));
  // Replies sent in reverse order: "2:second,1:first" shows each callback got its own default
  // back, in the order the replies came.
  browser.SendProcessMessage(client_.held[1]);
  browser.SendProcessMessage(client_.held[0]);
  ASSERT_TRUE(WaitFor([&] { return Evaluate("seen.length").value == "2"; }));
  EXPECT_EQ(Evaluate("seen.join(',')").value, "2:second,1:first");
  // An answer to a request that is no longer waiting calls nothing.
  browser.SendProcessMessage(client_.held[0]);
  browser.SendProcessMessage({"kvrres", {std::string("x"), std::string("same")}, 999999});
  EXPECT_EQ(Evaluate("seen.join(',')").value, "2:second,1:first");
  // An answer without an id goes to the oldest request waiting with its key.
  client_.held.clear();
  browser.ExecuteJavaScript(
      "kestrune.GetGlobalVariable('same', 'a', function (v) { seen.push('3:' + v); });"
      "kestrune.GetGlobalVariable('same', 'b', function (v) { seen.push('4:' + v); });",
      "", 0);
  ASSERT_TRUE(WaitFor([&] { return client_.held.size() == 2; }));
  // A reply with no id for key "same" goes to the oldest waiting request, so callback 3 gets "no
  // id".
  browser.SendProcessMessage({"kvrres", {std::string("no id"), std::string("same")}});
  ASSERT_TRUE(WaitFor([&] { return Evaluate("seen.length").value == "3"; }));
  EXPECT_EQ(Evaluate("seen[2]").value, "3:no id");
}

// Calls that fail the argument checks send nothing; only the last, good one arrives.
TEST_F(EngineE2eTest, CallsThatFailTheArgumentChecksSendNothing) {
  Browser& browser = Open("tzv://kestrune.invalid/index.htm");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Scheme page"; }));
  // Each entry fails a check: too few arguments, a wrong type, a NUL inside a string, a negative,
  // fractional or too-large size (4294967296 is 2^32, past the 32-bit range), or no file name.
  const char* refused[] = {
      "kestrune.GotoPage('only-url')",
      "kestrune.GotoPage(1, 'main')",
      "kestrune.ShowWinNotif('title')",
      "kestrune.RunDODudizuCode()",
      "kestrune.RunDODudizuCode(42)",
      "kestrune.RunDODudizuCom(null)",
      "kestrune.SetGlobalVariable('v', 'x')",
      "kestrune.SetGlobalVariable('v', 'x', 'true')",
      "kestrune.GetString('Greeting')",
      "kestrune.GetString('Greeting', 'not a function')",
      "kestrune.GetDODudizuCom('Calc')",
      "kestrune.GetGlobalVariable('v', function () {})",
      "kestrune.GetGlobalVariable('v', 1, function () {})",
      "kestrune.SetGlobalVariable('v', 'with\\u0000nul', false)",
      "resizeTo(-5, 10)",
      "resizeTo(10)",
      "resizeTo('10', '20')",
      "moveTo(1.5, 2)",
      "moveTo(4294967296, 0)",
      "exportPDF()",
      "exportPDF(7)",
  };
  std::string script;
  // Each call runs in its own try, so one throwing would set window.threw and turn the title into
  // "threw".
  for (const char* call : refused) script += "try { " + std::string(call) + "; } catch (e) { window.threw = true; }\n";
  // Nothing raises: the page sees undefined and no error.
  script += "kestrune.CloseCurrentWindow(); document.title = window.threw ? 'threw' : 'calls made';";
  browser.ExecuteJavaScript(script, "", 0);
  ASSERT_TRUE(WaitFor([&] { return client_.title == "calls made"; })) << client_.title;
  // After the first message arrives the loop runs 200ms more, so a late message from a refused
  // call would still be seen.
  ASSERT_TRUE(WaitFor([&] { return !client_.page_messages.empty(); }));
  app_->RunUntil([] { return false; }, 200ms);
  // Only the close request from CloseCurrentWindow may arrive, with no arguments.
  EXPECT_EQ(client_.MessageLists(), (std::vector<ProcessMessage>{{"kvrclosedlg", {}}}));
}

// A page of another origin, and another origin's frame inside one of the shell's pages, get no
// bridge: no "kestrune", the browser's own window functions, and nothing reaches the shell.
TEST_F(EngineE2eTest, OutsidePagesAndFramesGetNoBridgeAndReachNothing) {
  // Records what both names are, then tries the window calls and a bridge call with any error
  // swallowed, so the probe always finishes.
  const std::string probe =
      "var kinds = typeof kestrune + ' ' + typeof exportPDF;"
      "try { resizeTo(300, 200); moveTo(5, 5); } catch (e) {}"
      "try { kestrune.SetGlobalVariable('x', 'y', true); } catch (e) {}";
  // A server on another origin; a port above 0 shows it started before any page is opened.
  testing::LoopbackHttpServer outside({
      {"/outside.htm", "<html><head><title>Outside</title><script>" + probe +
                           "document.title = kinds;</script></head><body></body></html>"},
      {"/frame.htm", "<html><body><script>" + probe + "parent.postMessage(kinds, '*');</script></body></html>"},
  });
  ASSERT_GT(outside.port(), 0);
  Browser& browser = Open(outside.Url("/outside.htm"));
  // "undefined undefined" means neither kestrune nor exportPDF exists on the outside page.
  ASSERT_TRUE(WaitFor([&] { return client_.title == "undefined undefined"; })) << client_.title;
  // The shell's own page frames the outside page; the frame posts its findings to the parent,
  // whose listener writes them into the title.
  browser.LoadUrl("http://kestrune.invalid/frame-host?src=" + outside.Url("/frame.htm"));
  ASSERT_TRUE(WaitFor([&] { return client_.title == "frame says undefined undefined"; })) << client_.title;
  // The shell's own page around the frame still has its bridge.
  EXPECT_EQ(Evaluate("typeof kestrune.GetString").value, "function");
  // After 200ms no message at all may have reached the client, from the outside page or from the
  // frame.
  app_->RunUntil([] { return false; }, 200ms);
  EXPECT_TRUE(client_.page_messages.empty()) << client_.page_messages.size() << " messages reached the shell";
}

TEST_F(EngineE2eTest, PermissionsAreDeniedUnlessTheClientGrantsThem) {
  Browser& browser = Open("tzv://kestrune.invalid/index.htm");
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Scheme page"; }));
  browser.ExecuteJavaScript(
      "navigator.geolocation.getCurrentPosition(() => document.title = 'first granted', e => document.title = 'first ' "
      "+ e.code);",
      "", 0);
  ASSERT_TRUE(WaitFor([&] { return client_.title.starts_with("first "); })) << client_.title;
  // The client leaves the first request to the default, and the page sees error code 1.
  EXPECT_EQ(client_.title, "first 1") << "1: permission denied";
  ASSERT_EQ(client_.permissions.size(), 1u);
  EXPECT_EQ(client_.permissions[0].permissions, kPermissionGeolocation);

  // Reloading gives the second request a fresh page before the grant is set.
  browser.Reload();
  ASSERT_TRUE(WaitFor([&] { return client_.title == "Scheme page"; }));
  client_.grant = kPermissionGeolocation;
  browser.ExecuteJavaScript(
      "navigator.geolocation.getCurrentPosition(() => document.title = 'second granted', e => document.title = 'second "
      "' + e.code);",
      "", 0);
  ASSERT_TRUE(WaitFor([&] { return client_.title.starts_with("second "); })) << client_.title;
  EXPECT_EQ(client_.permissions.size(), 2u);
  // Granted, the request goes on to the position provider (none under Xvfb: code 2).
  EXPECT_NE(client_.title, "second 1") << "a granted request is not refused";
}

// The title after load shows whether the inline script of /scripted ran under each setting.
TEST_F(EngineE2eTest, JavaScriptRunsUnlessTheBrowserIsCreatedWithoutIt) {
  struct Case {
    const char* name;
    std::optional<bool> javascript;
    const char* title;
  };
  // nullopt leaves the engine's default, which is expected to run scripts just as an explicit true
  // does.
  for (const Case& test : {Case{"engine's default", std::nullopt, "Scripted"}, Case{"disabled", false, "Static"},
                           Case{"enabled", true, "Scripted"}}) {
    BrowserSettings settings;
    settings.javascript = test.javascript;
    CaseBrowser open;
    OpenCase(open, "tzv://kestrune.invalid/scripted", settings);
    ASSERT_TRUE(WaitFor([&] { return open.client.load_ends > 0; })) << test.name;
    // A script's title can land after the load has ended, later still on a busy machine.
    EXPECT_TRUE(WaitFor([&] { return open.client.title == test.title; })) << test.name << ": " << open.client.title;
    // 200ms more and a second look, so a title that changes late in any case is caught.
    app_->RunUntil([] { return false; }, 200ms);
    EXPECT_EQ(open.client.title, test.title) << test.name;
  }
}

TEST_F(EngineE2eTest, AnUnlabelledPageIsReadInTheDefaultTextEncoding) {
  struct Case {
    const char* encoding;
    const char* seen;
  };
  // The empty string leaves the engine's default, which the expected result gives as windows-1252.
  for (const Case& test : {Case{"", "windows-1252 \u00C0"}, Case{"windows-1251", "windows-1251 \u0410"},
                           Case{"ISO-8859-7", "ISO-8859-7 \u0390"}}) {
    BrowserSettings settings;
    settings.default_text_encoding = test.encoding;
    CaseBrowser open;
    OpenCase(open, "tzv://kestrune.invalid/unlabelled", settings);
    ASSERT_TRUE(WaitFor([&] { return open.client.load_ends > 0; })) << test.encoding;
    JsResult result = Evaluate(*open.browser, "document.characterSet + ' ' + document.body.textContent");
    EXPECT_TRUE(result.ok) << result.value;
    EXPECT_EQ(result.value, test.seen) << "default text encoding '" << test.encoding << "'";
  }
}

TEST_F(EngineE2eTest, AnEmptyPageShowsTheBrowsersBackgroundColour) {
  struct Case {
    std::optional<uint32_t> colour;
    guint8 red, green, blue;
  };
  // Without a colour the expected pixel is white; 0xFF20C040 is expected to show as red 0x20,
  // green 0xC0 and blue 0x40.
  for (const Case& test : {Case{std::nullopt, 255, 255, 255}, Case{0xFF20C040u, 0x20, 0xC0, 0x40}}) {
    BrowserSettings settings;
    settings.background_color = test.colour;
    CaseBrowser open;
    OpenCase(open, "tzv://kestrune.invalid/empty", settings);
    ASSERT_TRUE(WaitFor([&] { return open.client.load_ends > 0; }));
    std::string png = std::string(KESTRUNE_BINARY_DIR) + "/engine-e2e-background.png";
    std::optional<bool> saved;
    open.browser->SaveSnapshot(png, [&](bool ok) { saved = ok; });
    ASSERT_TRUE(WaitFor([&] { return saved.has_value(); }));
    ASSERT_TRUE(*saved);
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    ASSERT_NE(picture, nullptr);
    // The pixel at row 10, column 10: rowstride bytes per row and n_channels bytes per pixel; its
    // first three bytes are red, green and blue.
    const guint8* pixel = gdk_pixbuf_get_pixels(picture) + 10 * gdk_pixbuf_get_rowstride(picture) +
                          10 * gdk_pixbuf_get_n_channels(picture);
    EXPECT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2]}), (std::vector<int>{test.red, test.green, test.blue}))
        << (test.colour ? "given colour" : "engine's own");
    g_object_unref(picture);
  }
}

TEST_F(EngineE2eTest, CloseRunsTheCloseSequenceAndDelayWaitsForTheHostArea) {
  struct DelayingClient : RecordingClient {
    int closes = 0;
    int before_close = 0;
    // Every close is delayed, so the browser stays until its host area is freed.
    CloseAction OnClose(Browser&) override {
      ++closes;
      return CloseAction::kDelay;
    }
    void OnBeforeClose(Browser&) override { ++before_close; }
  } client;
  Browser* browser = engine_->CreateBrowser(*window_->BrowserHost(), client, "tzv://kestrune.invalid/index.htm");
  ASSERT_NE(browser, nullptr);
  int id = browser->Identifier();
  ASSERT_TRUE(WaitFor([&] { return client.title == "Scheme page"; }));
  browser->Close(true);
  // After 100ms OnClose has run once but OnBeforeClose not yet, because the close is waiting.
  app_->RunUntil([] { return false; }, 100ms);
  EXPECT_EQ(client.closes, 1);
  EXPECT_EQ(client.before_close, 0) << "a delayed close waits for the host area";
  // Freeing the host area lets the delayed close go on: OnBeforeClose runs and the engine no
  // longer finds the id.
  window_->FreeBrowserHost();
  ASSERT_TRUE(WaitFor([&] { return client.before_close == 1 && engine_->FindBrowser(id) == nullptr; }));
}

// Settings given again replace those the browser was created with, for the pages that follow.
TEST_F(EngineE2eTest, SettingsAppliedAgainHoldForThePagesThatFollow) {
  BrowserSettings settings;
  settings.javascript = false;
  CaseBrowser open;
  OpenCase(open, "tzv://kestrune.invalid/scripted", settings);
  ASSERT_TRUE(WaitFor([&] { return open.client.title == "Static"; })) << open.client.title;

  settings.javascript = true;
  settings.default_text_encoding = "windows-1251";
  // Applied settings hold only from the next load on, hence the Reload before the title is
  // checked.
  open.browser->ApplySettings(settings);
  open.browser->Reload();
  EXPECT_TRUE(WaitFor([&] { return open.client.title == "Scripted"; })) << open.client.title;
  // The count before the next load; waiting for a larger one ensures the unlabelled page itself
  // has loaded.
  const int loads = open.client.load_ends;
  open.browser->LoadUrl("tzv://kestrune.invalid/unlabelled");
  ASSERT_TRUE(WaitFor([&] { return open.client.load_ends > loads; }));
  JsResult result = Evaluate(*open.browser, "document.characterSet + ' ' + document.body.textContent");
  EXPECT_TRUE(result.ok) << result.value;
  EXPECT_EQ(result.value, "windows-1251 \u0410");
}

}  // namespace
}  // namespace kestrune::engine
