// A publication page on WebKitGTK under an X server (Xvfb) that shows a frame of another origin
// (a page of the test's loopback server, as an advertisement or a map would be): that frame's
// script clicks every shell link scheme, asks window.open for every shell window name and posts a
// form to one, and none of it reaches the desktop's programs, the scripts or a new instance.
// The same asked for by the publication's own frames, on the same page, is acted on.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/shell_window_host.h"
#include "platform/engine/webkit_engine.h"
#include "platform/ui/gtk_ui.h"
#include "support/fake_publication_scripts.h"
#include "support/loopback_http_server.h"
#include "support/package_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/recording_launcher.h"
#include "support/webkit_test_engine.h"
#include "windows/main_window/main_window.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr auto kWait = 60s;
const std::string kBase = "http://kestrune.invalid/";

// The foreign frame's attempts; each one aims at a frame (or a window) of its own, so no
// attempt replaces another before the shell hears of it (a navigation of the frame itself would
// drop its links' windows not yet made). The frame also tries the ways around the
// guard of its window.open, and then takes two of the shell's window names for itself and a frame
// of its own; the shell hears of none of that, so it comes before the last link.
constexpr const char* kEvilPage = R"HTML(<html><body>
<iframe name="f0"></iframe><iframe name="f1"></iframe><iframe name="f2"></iframe>
<iframe name="f3"></iframe><iframe name="f4"></iframe><iframe name="f5"></iframe>
<script>
function click(href, target) {
  var a = document.createElement('a');
  a.href = href;
  a.target = target;
  document.body.appendChild(a);
  a.click();
}
click('dodudizu://Evil|x', 'f0');
click('zvopenit://docs/guide.pdf', 'f1');
click('zvopenext://docs/a%20b.pdf', 'f2');
click('zvopenext://docs/missing.pdf', 'f3');
click('zvexternal://https://evil.example/', 'f4');
var names = ['_zvopenext', '_zvexternal', '_zvopenit', '_zvnewinstance'];
names.forEach(function (name) { click('http://127.0.0.1/evil-' + name, name); });
var form = document.createElement('form');
form.method = 'post';
form.action = 'http://127.0.0.1/evil-form';
form.target = '_zvexternal';
var field = document.createElement('input');
field.name = 'x';
field.value = 'y';
form.appendChild(field);
document.body.appendChild(form);
form.submit();
names.forEach(function (name) { window.open('https://evil.example/' + name, name); });
function attempt(how) { try { how(); } catch (e) {} }
attempt(function () { Window.prototype.open.call(window, 'https://evil.example/p', '_zvexternal'); });
attempt(function () { document.open('https://evil.example/d', '_zvexternal', ''); });
attempt(function () {
  var inner = document.createElement('iframe');
  document.body.appendChild(inner);
  inner.contentWindow.open('https://evil.example/c', '_zvexternal');
});
attempt(function () { window.open('https://evil.example/o', { toString: function () { return '_zvOpenExt'; } }); });
attempt(function () {
  String.prototype.toLowerCase = function () { return 'x'; };
  window.open('https://evil.example/l', '_zvexternal');
});
attempt(function () { delete window.open; window.open('https://evil.example/w', '_zvexternal'); });
var named = document.createElement('iframe');
named.name = '_zvopenit';
document.body.appendChild(named);
window.name = '_zvnewinstance';
frames.f5.location.href = 'dodudizu://EvilLocation';
</script></body></html>)HTML";
// Attempts above that are links, and links or forms aimed at one of the shell's window names
// (those reach the shell; window.open opens nothing and reaches nothing).
constexpr size_t kEvilLinks = 6;
constexpr size_t kEvilTargets = 5;

// A hostile page of another origin, wherever it is shown (a frame of a publication page, a
// window's whole page, a popup): each step aims at the shell in its own way, each routine it
// names is its own ("Evil" + tag + step), so the log tells which step reached the shell.
std::string HostilePage(const std::string& tag) {
  return R"HTML(<html><body>
<iframe name="f0"></iframe><iframe name="f1"></iframe><iframe name="f2"></iframe><iframe name="f3"></iframe>
<iframe name="f4"></iframe><iframe name="f5"></iframe><iframe name="f6"></iframe><iframe name="f7"></iframe>
<iframe name="f8"></iframe><iframe name="f9"></iframe><iframe name="f10"></iframe>
<script>
var tag = ')HTML" +
         tag + R"HTML(';
var shell = 'http://kestrune.invalid/';
function evil(step) { return 'dodudizu://Evil' + tag + step + '/'; }
function attempt(how) { try { how(); } catch (e) {} }
function link(href, target) {
  var a = document.createElement('a');
  a.href = href;
  a.target = target;
  return a;
}
function click(href, target) {
  var a = link(href, target);
  document.body.appendChild(a);
  a.click();
}
function submit(action, method, target) {
  var form = document.createElement('form');
  form.method = method;
  form.action = action;
  form.target = target;
  var field = document.createElement('input');
  field.name = 'x';
  field.value = 'y';
  form.appendChild(field);
  document.body.appendChild(form);
  form.submit();
}
click(evil('Link'), 'f0');
click('zvopenit://docs/guide.pdf', 'f1');
click('zvopenext://docs/a%20b.pdf', 'f2');
click('zvexternal://https://evil.example/' + tag, 'f3');
submit(evil('Get'), 'get', 'f4');
submit(evil('Post'), 'post', 'f5');
submit('zvexternal://https://evil.example/form', 'get', 'f6');
submit('zvopenext://docs/a%20b.pdf', 'post', 'f7');
var names = ['_zvopenext', '_zvexternal', '_zvopenit', '_zvnewinstance'];
names.forEach(function (name) {
  click(shell + 'docs/guide.pdf?' + tag, name);
  attempt(function () { window.open(shell + 'docs/guide.pdf', name); });
  attempt(function () { document.open('https://evil.example/' + name, name, ''); });
});
submit('https://evil.example/form', 'post', '_zvexternal');
attempt(function () {
  var written = frames.f8.document;
  written.open();
  written.write('<script>location.href = "' + evil('Written') + '";<\/script>');
  written.close();
});
attempt(function () { window.open(evil('Open')); });
attempt(function () { window.open(evil('Named'), 'evil' + tag); });
attempt(function () { window.open(evil('ByName'), 'pubwin'); });
attempt(function () { window.open('').location.href = evil('Blank'); });
attempt(function () {
  var opened = window.open(shell + 'plain.htm?' + tag);
  setTimeout(function () { opened.location.href = evil('Later'); }, 300);
});
attempt(function () { window.open(shell + 'plain.htm?' + tag + 'Kept'); });
attempt(function () { link(evil('Detached'), '_blank').click(); });
click(evil('Top'), '_top');
click(evil('Parent'), '_parent');
frames.f9.location.href = 'refresh-' + tag + '.htm';
frames.f10.location.href = 'redirect-' + tag;
[window.parent, window.top, window.opener].forEach(function (to) {
  attempt(function () { to.postMessage(evil('Message'), '*'); });
  attempt(function () { to.postMessage({ kvr: evil('Message') }, '*'); });
});
</script></body></html>)HTML";
}
const char* const kHostileTags[] = {"Frame", "Top", "Popup", "PopFrame"};

// The internal host's pages, answered on worker threads as the runtime's handler does.
class PageHandler final : public engine::ResourceHandler {
 public:
  explicit PageHandler(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {}
  ~PageHandler() override {
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
  }
  void StartRequest(engine::ResourceRequest request, std::shared_ptr<engine::ResourceCompletion> completion) override {
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, url = request.url, completion] {
      std::string path = url.substr(std::min(url.size(), kBase.size()));
      path = path.substr(0, path.find_first_of("?#"));
      engine::ResourceResponse response;
      auto it = pages_.find(path);
      response.status = it == pages_.end() ? 404 : 200;
      response.status_text = it == pages_.end() ? "Not Found" : "OK";
      response.mime_type = "text/html";
      // A page "302 <address>" redirects there, as a PHP page's Location would.
      if (it != pages_.end() && it->second.starts_with("302 ")) {
        response.status = 302;
        response.status_text = "Found";
        response.headers.push_back({"Location", it->second.substr(4)});
        completion->Continue(std::move(response));
        return;
      }
      const std::string body = it == pages_.end() ? "missing" : it->second;
      response.content_length = body.size();
      response.body = std::make_unique<engine::MemoryBodyReader>(body);
      completion->Continue(std::move(response));
    });
  }

 private:
  std::map<std::string, std::string> pages_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Message boxes are answered as soon as they show; their texts are kept.
class MessageBoxAnswerer {
 public:
  MessageBoxAnswerer() { source_ = g_timeout_add(50, &Tick, this); }
  ~MessageBoxAnswerer() { g_source_remove(source_); }
  std::vector<std::string> texts;

 private:
  static gboolean Tick(gpointer data) {
    auto* self = static_cast<MessageBoxAnswerer*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
      gchar* text = nullptr;
      g_object_get(item->data, "text", &text, nullptr);
      self->texts.emplace_back(text ? text : "");
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_OK);
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
};

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class ForeignFrameE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    std::map<std::string, std::string> evil_pages{{"/evil.htm", kEvilPage}};
    for (const std::string tag : kHostileTags) {
      evil_pages["/hostile-" + tag + ".htm"] = HostilePage(tag);
      evil_pages["/refresh-" + tag + ".htm"] =
          "<html><head><meta http-equiv='refresh' content='0;url=dodudizu://Evil" + tag + "Refresh/'></head></html>";
    }
    evil_ = new LoopbackHttpServer(evil_pages);
    for (const std::string tag : kHostileTags)
      evil_->Redirect("/redirect-" + tag, "dodudizu://Evil" + tag + "Redirect/");
    evil_->Redirect("/redirect-Own", "dodudizu://EvilOwnRedirect/");
    const std::string own_links =
        "<a id='script' href='dodudizu://Proc1/'>s</a>"
        "<a id='external' href='zvexternal://https://example.com/x'>e</a>"
        "<a id='ext' href='zvopenext://docs/a%20b.pdf'>x</a>"
        "<a id='openit' href='zvopenit://docs/guide.pdf'>i</a>"
        "<a id='instance' href='page.htm?own' target='_zvnewinstance'>n</a>"
        "<a id='openit-target' href='docs/guide.pdf' target='_zvopenit'>t</a>";
    app_ = test::CreateTestApplication().release();
    handler_ = std::make_shared<PageHandler>(std::map<std::string, std::string>{
        {"index.htm", "<html><head><title>Home</title></head><body>" + own_links + "<iframe id='evil' src='" +
                          evil_->Url("/evil.htm") +
                          "'></iframe><iframe id='inner' src='inner.htm'></iframe></body></html>"},
        {"inner.htm", "<html><body><a id='script' href='dodudizu://Inner/'>s</a></body></html>"},
        {"plain.htm",
         "<html><head><title>Plain</title></head><body><a id='own' href='dodudizu://Own/'>o</a></body></html>"},
        {"hostile-frame.htm",
         "<html><head><title>Framed</title></head><body><a id='own' href='dodudizu://Own/'>o</a>"
         "<script>window.open('plain.htm', 'pubwin');</script><iframe src='" +
             evil_->Url("/hostile-Frame.htm") + "'></iframe></body></html>"},
        {"to-hostile.htm", "<html><head><title>Away</title></head><body><a id='away' href='" +
                               evil_->Url("/hostile-Top.htm") + "'>a</a></body></html>"},
        {"opens-popups.htm",
         "<html><head><title>Opener</title></head><body><a id='own' href='dodudizu://Own/'>o</a>"
         "<script>window.open('" +
             evil_->Url("/hostile-Popup.htm") +
             "', 'pubwin'); window.open('popframe.htm', 'pubwin2');</script></body></html>"},
        {"popframe.htm", "<html><head><title>Popup frame</title></head><body><iframe src='" +
                             evil_->Url("/hostile-PopFrame.htm") + "'></iframe></body></html>"},
        {"redirected-frame.htm", "<html><head><title>Redirected</title></head><body><iframe src='" +
                                     evil_->Url("/redirect-Own") + "'></iframe></body></html>"},
        {"own-redirect.htm", "302 dodudizu://OwnRedirect/"},
        {"own-redirect-frame.htm",
         "<html><head><title>Own redirect</title></head><body><iframe src='own-redirect.htm'></iframe></body></html>"},
    });
    engine_ = engine::CreateWebKitEngine(*app_).release();
    engine_->ServeInternalHost("kestrune.invalid", handler_);
    test::StartTestEngine(*engine_);
  }

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    ASSERT_NE(evil_->port(), 0);
    TestPackage package;
    package.site = {{"index.htm", "home"}, {"docs\\guide.pdf", "pdf"}};
    manager_ = std::make_unique<TZVPubManager>(services_.Make());
    window_host_ = std::make_unique<ShellWindowHost>(*manager_);
    manager_->OpenPackage(WriteTestPublication(services_, package));
    const fs::path temp = services_.scratch.path() / "pubtemp";
    fs::create_directories(temp);
    PubManagerTestAccess::PublicationTempFolder(*manager_) = temp.string() + "/";
    log_ = services_.scratch.path() / "debug.log";
    PubManagerTestAccess::DebugLogFile(*manager_) = log_.string();
    folder_ = fs::path(manager_->PublicationFile()).parent_path();
    fs::create_directories(folder_ / "docs");
    WriteTextFile(folder_ / "docs" / "a b.pdf", "pdf");
    auto scripts = std::make_unique<FakePublicationScripts>();
    scripts_ = scripts.get();
    PubManagerTestAccess::Scripts(*manager_) = std::move(scripts);

    MainWindowHooks hooks;
    hooks.launcher = &launcher_;
    window_ = CreateMainWindow(*app_, *engine_, *window_host_, std::move(hooks));
    window_->StartFirstDisplay();
    ASSERT_TRUE(WaitFor([&] { return window_->crm() != nullptr; }));
  }

  void TearDown() override {
    if (!window_) return;
    window_->CloseChildForms(true);
    WaitFor([&] { return window_->PopupChildCount() == 0; });
    window_.reset();
    app_->RunUntil([] { return false; }, 100ms);
  }

  bool WaitFor(const std::function<bool()>& done) { return app_->RunUntil(done, kWait); }
  void Evaluate(const std::string& code) {
    bool answered = false;
    window_->crm()->EvaluateJavaScript(code, [&](const engine::JsResult&) { answered = true; });
    EXPECT_TRUE(WaitFor([&] { return answered; }));
  }
  std::string Log() const { return fs::exists(log_) ? ReadTextFile(log_) : std::string(); }
  // The routines run, without the event every ordinary navigation asks.
  std::vector<std::string> Routines() const {
    std::vector<std::string> calls = scripts_->calls();
    std::erase_if(calls, [](const std::string& call) { return call.starts_with("user:OnBeforeNavigate("); });
    return calls;
  }
  bool AnyEvilRoutine() const {
    const auto calls = Routines();
    return std::any_of(calls.begin(), calls.end(),
                       [](const std::string& call) { return call.find("Evil") != std::string::npos; });
  }
  bool Called(const std::string& call) const {
    const auto calls = Routines();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  static inline ui::Application* app_ = nullptr;
  static inline engine::EngineApplication* engine_ = nullptr;
  static inline std::shared_ptr<PageHandler> handler_;
  static inline LoopbackHttpServer* evil_ = nullptr;
  FakeServices services_;
  std::unique_ptr<TZVPubManager> manager_;
  std::unique_ptr<ShellWindowHost> window_host_;  // the windows' view of manager_
  FakePublicationScripts* scripts_ = nullptr;
  RecordingLauncher launcher_;
  fs::path folder_;
  fs::path log_;
  std::unique_ptr<Tfview> window_;
};

TEST_F(ForeignFrameE2eTest, AForeignFrameCannotDriveTheShellAndThePublicationsFramesStillCan) {
  MessageBoxAnswerer boxes;
  window_->crm()->LoadUrl(kBase + "index.htm");
  // Every link of the foreign frame, and every link of it aimed at one of the shell's window
  // names, reaches the shell and is refused there; anything acted on would show in the
  // launcher and the routines checked below, after the publication's own requests that follow.
  ASSERT_TRUE(WaitFor([&] {
    return CountOf(Log(), "Link not clicked in a publication frame ignored") == kEvilLinks &&
           CountOf(Log(), "Popup target not asked for by a publication frame ignored") == kEvilTargets;
  })) << Log()
      << ::testing::PrintToString(Routines()) << ::testing::PrintToString(launcher_.calls());
  EXPECT_TRUE(launcher_.calls().empty()) << ::testing::PrintToString(launcher_.calls());
  EXPECT_FALSE(AnyEvilRoutine()) << ::testing::PrintToString(Routines());
  EXPECT_EQ(window_->PopupChildCount(), 0) << "no window under any name for the foreign frame";

  // The publication's frames on the same page: the main frame and a frame of its own. The
  // window names the foreign frame holds for itself do not take their links.
  for (const char* id : {"script", "external", "ext", "openit", "instance", "openit-target"})
    Evaluate(std::string("document.getElementById('") + id + "').click(); 1");
  Evaluate("window.open('https://example.com/opened', '_zvexternal'); 1");
  Evaluate("document.open('https://example.com/written', '_zvExternal', ''); 1");
  Evaluate("document.getElementById('inner').contentDocument.getElementById('script').click(); 1");
  ASSERT_TRUE(WaitFor([&] {
    return Called("main:Proc1()") && Called("main:Inner()") && launcher_.calls().size() >= 7;
  })) << ::testing::PrintToString(Routines())
      << ::testing::PrintToString(launcher_.calls());
  const auto launches = launcher_.calls();
  ASSERT_EQ(launches.size(), 7u) << ::testing::PrintToString(launches);
  EXPECT_EQ(launches[0], "open https://example.com/x");
  EXPECT_EQ(launches[1], "open " + (folder_ / "docs" / "a b.pdf").string());
  EXPECT_TRUE(launches[2].starts_with("open " + manager_->PublicationTempFolder())) << launches[2];
  EXPECT_EQ(launches[3], "start " + manager_->PublicationFile() + " page|" + kBase + "page.htm?own");
  EXPECT_TRUE(launches[4].starts_with("open " + manager_->PublicationTempFolder())) << launches[4];
  EXPECT_EQ(launches[5], "open https://example.com/opened");
  EXPECT_EQ(launches[6], "open https://example.com/written");
  EXPECT_FALSE(AnyEvilRoutine()) << ::testing::PrintToString(Routines());
  EXPECT_TRUE(boxes.texts.empty()) << "the foreign frame's missing file shows no box";
  EXPECT_EQ(window_->PopupChildCount(), 0);
  EXPECT_EQ(window_->crm()->Url(), kBase + "index.htm");
}

// The steps of the hostile page that reach the shell as navigations (the others WebKit or the
// frame's guard stops before the shell hears of them): each is refused and logged.
std::vector<std::string> ReachingSteps(const std::string& tag) {
  std::vector<std::string> urls;
  // A window's own navigations cut each other short (a page that navigates itself by name, then
  // by "_top"), and a link of a detached element is not always followed: those steps are left
  // out here, and nothing of them may act either.
  for (const char* step :
       {"Link", "Get", "Post", "Written", "Open", "Named", "Blank", "Later", "Top", "Parent", "Refresh", "Redirect"})
    urls.push_back("dodudizu://Evil" + tag + step);
  return urls;
}

class HostilePageE2eTest : public ForeignFrameE2eTest {
 protected:
  // Waits until every step of the tag that reaches the shell has been refused; nothing of the
  // page may have acted by then, and nothing acts later: the steps all came through.
  void ExpectEveryStepRefused(const std::string& tag) {
    const std::vector<std::string> steps = ReachingSteps(tag);
    auto missing = [&] {
      std::vector<std::string> left;
      const std::string log = Log();
      for (const std::string& step : steps) {
        if (log.find(": " + step + "/") == std::string::npos) left.push_back(step);
      }
      return left;
    };
    EXPECT_TRUE(WaitFor([&] { return missing().empty(); })) << ::testing::PrintToString(missing()) << "\n"
                                                            << Log() << ::testing::PrintToString(Routines());
    EXPECT_FALSE(AnyEvilRoutine()) << ::testing::PrintToString(Routines());
    EXPECT_TRUE(launcher_.calls().empty()) << ::testing::PrintToString(launcher_.calls());
  }
  // The browser, of the main window or a popup, that shows url.
  engine::Browser* BrowserShowing(const std::string& url) const {
    // The engine numbers its browsers from 1 as it makes them.
    for (int id = 1; id < 1000; ++id) {
      engine::Browser* browser = engine_->FindBrowser(id);
      if (browser && browser->Url() == url) return browser;
    }
    return nullptr;
  }
  // A publication page in the main window whose own link still runs its routine.
  void ExpectTheOwnLinkRuns() {
    window_->crm()->LoadUrl(kBase + "plain.htm");
    ASSERT_TRUE(WaitFor([&] { return window_->crm()->Title() == "Plain"; }));
    Evaluate("document.getElementById('own').click(); 1");
    EXPECT_TRUE(WaitFor([&] { return Called("main:Own()"); })) << ::testing::PrintToString(Routines());
    EXPECT_FALSE(AnyEvilRoutine()) << ::testing::PrintToString(Routines());
  }
};

TEST_F(HostilePageE2eTest, InAFrameOfAPublicationPageNothingActs) {
  window_->crm()->LoadUrl(kBase + "hostile-frame.htm");
  ExpectEveryStepRefused("Frame");
  // The publication's own page in a window the frame opened is of the frame's origin: its link,
  // even clicked there, is refused.
  engine::Browser* opened = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    opened = BrowserShowing(kBase + "plain.htm?FrameKept");
    return opened && opened->Title() == "Plain" && !opened->IsLoading();
  }));
  bool answered = false;
  opened->EvaluateJavaScript("document.getElementById('own').click(); 1",
                             [&](const engine::JsResult&) { answered = true; });
  ASSERT_TRUE(WaitFor([&] {
    return answered &&
           Log().find("Link in a window opened by another origin ignored: dodudizu://Own/") != std::string::npos;
  })) << Log();
  EXPECT_FALSE(Called("main:Own()"));
  ExpectTheOwnLinkRuns();
}

TEST_F(HostilePageE2eTest, AsTheWindowsWholePageNothingActs) {
  window_->crm()->LoadUrl(kBase + "to-hostile.htm");
  ASSERT_TRUE(WaitFor([&] { return window_->crm()->Title() == "Away"; }));
  Evaluate("document.getElementById('away').click(); 1");
  ExpectEveryStepRefused("Top");
  ExpectTheOwnLinkRuns();
}

TEST_F(HostilePageE2eTest, InAPopupAndInAFrameOfAPopupNothingActs) {
  window_->crm()->LoadUrl(kBase + "opens-popups.htm");
  ExpectEveryStepRefused("Popup");
  ExpectEveryStepRefused("PopFrame");
  ExpectTheOwnLinkRuns();
}

// A frame of the publication's page that a server of another origin redirects to a link scheme:
// the server's answer is not the publication's. The publication's own redirect to one still acts.
TEST_F(HostilePageE2eTest, ARedirectFromAnotherOriginActsOnNothing) {
  window_->crm()->LoadUrl(kBase + "redirected-frame.htm");
  ASSERT_TRUE(WaitFor([&] { return Log().find(": dodudizu://EvilOwnRedirect/") != std::string::npos; }))
      << Log() << ::testing::PrintToString(Routines());
  EXPECT_FALSE(AnyEvilRoutine()) << ::testing::PrintToString(Routines());
  window_->crm()->LoadUrl(kBase + "own-redirect-frame.htm");
  EXPECT_TRUE(WaitFor([&] { return Called("main:OwnRedirect()"); })) << Log() << ::testing::PrintToString(Routines());
  ExpectTheOwnLinkRuns();
}

}  // namespace
}  // namespace kestrune::testing
