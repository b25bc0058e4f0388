// The main window with its navigation filter and popup windows on WebKitGTK under an X server
// (Xvfb): pages from the internal host click script and file links, open popups with and without
// features, close them and themselves; a recording launcher stands in for the desktop's
// programs and the recording script interface for the scripts. Popup geometry is read from the
// X window itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/shell_window_host.h"
#include "platform/engine/webkit_engine.h"
#include "platform/ui/gtk_ui.h"
#include "support/fake_publication_scripts.h"
#include "support/package_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/recording_launcher.h"
#include "support/webkit_test_engine.h"
#include "windows/main_window/main_window.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// Upper bound each WaitFor gives the event loop. A condition not met by then fails its ASSERT
// instead of blocking the test.
constexpr auto kWait = 60s;
// Address of the internal host that PageHandler answers. Pages load as kBase plus a Site() key,
// and the tests compare crm()->Url() and launch arguments against it.
const std::string kBase = "http://kestrune.invalid/";

// Pages from a map, answered on worker threads as the runtime's handler does.
class PageHandler final : public engine::ResourceHandler {
 public:
  // Keys are paths without a leading slash, such as "index.htm". The map is only read after
  // construction, so workers read it without the mutex.
  explicit PageHandler(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {}
  // Joins every worker before pages_ is destroyed. The workers never take mutex_, so holding it
  // while joining cannot deadlock, and it keeps StartRequest from adding a thread mid-join.
  ~PageHandler() override {
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
  }
  // Returns at once; a new thread builds the response and hands it to completion. The url is
  // copied and completion shared, so both outlive the request argument.
  void StartRequest(engine::ResourceRequest request, std::shared_ptr<engine::ResourceCompletion> completion) override {
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, url = request.url, completion] {
      const size_t host = url.find("://");
      const size_t slash = url.find('/', host == std::string::npos ? 0 : host + 3);
      std::string path = slash == std::string::npos ? "/" : url.substr(slash + 1);
      // Drops the query and fragment, so "page.htm?x=1" looks up "page.htm". Percent escapes are
      // not decoded, so "docs/a%20b.pdf" is not found.
      path = path.substr(0, path.find_first_of("?#"));
      engine::ResourceResponse response;
      auto it = pages_.find(path);
      // Unknown paths still get a text/html body ("missing"), only with status 404.
      response.status = it == pages_.end() ? 404 : 200;
      response.status_text = it == pages_.end() ? "Not Found" : "OK";
      response.mime_type = "text/html";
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

// The title is what Load waits for through crm()->Title() and what XGeometry looks up as a popup's
// window title.
std::string Page(const std::string& title, const std::string& body) {
  return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

const std::map<std::string, std::string>& Site() {
  // Built once and shared by every test. In index.htm, "tools.Proc2|a b|c" should reach the
  // scripts as "tools:Proc2(a b,c)", and "Proc1/" as "main:Proc1()". bad-external (a file:
  // address) and bad-ext (a ../ path) must be refused.
  static const std::map<std::string, std::string> site = {
      {"index.htm", Page("Home",
                         "<a id='script' href='dodudizu://tools.Proc2|a b|c'>s</a>"
                         "<a id='plain' href='dodudizu://Proc1/'>p</a>"
                         "<a id='external' href='zvexternal://https://example.com/x?y=1'>e</a>"
                         "<a id='bad-external' href='zvexternal://file:///etc/passwd'>b</a>"
                         "<a id='ext' href='zvopenext://docs/a%20b.pdf'>x</a>"
                         "<a id='bad-ext' href='zvopenext://../outside.txt'>o</a>"
                         "<a id='openit' href='zvopenit://docs/guide.pdf'>i</a>")},
      {"foreign.htm", Page("Foreign", "<a id='script' href='dodudizu://Proc1/'>s</a>")},
      {"popup.htm", Page("Popup page", "popup")},
      {"second.htm", Page("Second popup", "second")},
      {"selfclose.htm", Page("Closing itself", "<script>setTimeout(function () { window.close(); }, 300);</script>")},
  };
  return site;
}

// Message boxes are answered as soon as they show; their texts are kept.
class MessageBoxAnswerer {
 public:
  // A 50 ms timer on the main loop, so answers happen only while the loop runs, which means inside
  // WaitFor, Evaluate or Load.
  MessageBoxAnswerer() { source_ = g_timeout_add(50, &Tick, this); }
  // Removing the source stops Tick from being called with a destroyed this.
  ~MessageBoxAnswerer() { g_source_remove(source_); }
  std::vector<std::string> texts;

 private:
  static gboolean Tick(gpointer data) {
    auto* self = static_cast<MessageBoxAnswerer*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      // Only visible message dialogs are recorded and answered. Other top-level windows, such as
      // popups, are left alone.
      if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
      gchar* text = nullptr;
      g_object_get(item->data, "text", &text, nullptr);
      // A dialog with no text is recorded as an empty string, so texts still holds one entry per
      // dialog answered.
      self->texts.push_back(text ? text : "");
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_OK);
    }
    g_list_free(windows);
    // Keeps firing until the destructor removes the source.
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
};

// The X window of the visible top-level window titled `title`: its place and size.
std::optional<ui::Rect> XGeometry(const std::string& title) {
  // Stays empty when no visible, realized window has that title. If several match, the last one in
  // the list wins.
  std::optional<ui::Rect> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* text = gtk_window_get_title(window);
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (!text || title != text || !native || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
    ui::Rect rect;
    // gdk_window_get_origin gives root-window coordinates, so x and y compare directly with the
    // left and top of window.open features.
    gdk_window_get_origin(native, &rect.x, &rect.y);
    rect.width = gdk_window_get_width(native);
    rect.height = gdk_window_get_height(native);
    found = rect;
  }
  g_list_free(windows);
  return found;
}

class NavigationPopupsE2eTest : public ::testing::Test {
 protected:
  // Without DISPLAY nothing is created, and SetUp skips every test. The application and engine are
  // released and never deleted, so they stay alive for the whole process and every test shares
  // them.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    app_ = test::CreateTestApplication().release();
    handler_ = std::make_shared<PageHandler>(Site());
    engine_ = engine::CreateWebKitEngine(*app_).release();
    engine_->ServeInternalHost("kestrune.invalid", handler_);
    test::StartTestEngine(*engine_);
  }

  // Fixes the temp folder, writes the files and installs the fake scripts before the window is
  // made, so every link the tests click sees them.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    TestPackage package;
    package.site = {{"index.htm", "home"}, {"docs\\guide.pdf", "pdf"}};
    manager_ = std::make_unique<TZVPubManager>(services_.Make());
    window_host_ = std::make_unique<ShellWindowHost>(*manager_);
    manager_->OpenPackage(WriteTestPublication(services_, package));
    const fs::path temp = services_.scratch.path() / "pubtemp";
    fs::create_directories(temp);
    // zvopenit launches are checked to start with this folder, so it is set before any window
    // exists.
    PubManagerTestAccess::PublicationTempFolder(*manager_) = temp.string() + "/";
    folder_ = fs::path(manager_->PublicationFile()).parent_path();
    fs::create_directories(folder_ / "docs");
    // The file name has a real space, matching the %20 of the zvopenext links. Launches are
    // expected with the decoded path.
    WriteTextFile(folder_ / "docs" / "a b.pdf", "pdf");
    WriteTextFile(services_.scratch.path() / "outside.txt", "secret");
    auto scripts = std::make_unique<FakePublicationScripts>();
    scripts_ = scripts.get();
    // scripts_ only observes; the manager owns the object from here on.
    PubManagerTestAccess::Scripts(*manager_) = std::move(scripts);

    MainWindowHooks hooks;
    hooks.launcher = &launcher_;
    window_ = CreateMainWindow(*app_, *engine_, *window_host_, std::move(hooks));
    window_->StartFirstDisplay();
    // crm() stays null until the first display has made the browser, and the tests all use it.
    ASSERT_TRUE(WaitFor([&] { return window_->crm() != nullptr; }));
  }

  // Skipped tests have no window. Popups are closed and awaited before the main window is
  // destroyed, then the loop runs 100 ms with a never-true condition so pending events are
  // handled.
  void TearDown() override {
    if (!window_) return;
    window_->CloseChildForms(true);
    WaitFor([&] { return window_->PopupChildCount() == 0; });
    window_.reset();
    app_->RunUntil([] { return false; }, 100ms);
  }

  bool WaitFor(const std::function<bool()>& done) { return app_->RunUntil(done, kWait); }
  // If the answer never comes, the EXPECT fails and a default JsResult is returned.
  engine::JsResult Evaluate(const std::string& code) {
    std::optional<engine::JsResult> result;
    window_->crm()->EvaluateJavaScript(code, [&](engine::JsResult answer) { result = answer; });
    EXPECT_TRUE(WaitFor([&] { return result.has_value(); }));
    return result.value_or(engine::JsResult{});
  }
  // Waiting for IsLoading to be false as well as for the title means the page's scripts have run
  // before the test clicks anything.
  void Load(const std::string& page, const std::string& title) {
    window_->crm()->LoadUrl(kBase + page);
    ASSERT_TRUE(WaitFor([&] { return window_->crm()->Title() == title && !window_->crm()->IsLoading(); }))
        << window_->crm()->Title();
  }
  // The trailing "1" gives the evaluation a plain number as its result instead of the click's
  // undefined.
  void Click(const std::string& id) { Evaluate("document.getElementById('" + id + "').click(); 1"); }
  bool Called(const std::string& call) {
    const auto& calls = scripts_->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  static inline ui::Application* app_ = nullptr;
  static inline engine::EngineApplication* engine_ = nullptr;
  static inline std::shared_ptr<PageHandler> handler_;
  FakeServices services_;
  std::unique_ptr<TZVPubManager> manager_;
  std::unique_ptr<ShellWindowHost> window_host_;  // the windows' view of manager_
  FakePublicationScripts* scripts_ = nullptr;
  RecordingLauncher launcher_;
  fs::path folder_;
  // Declared last so it is destroyed first, while window_host_, manager_ and launcher_, which it
  // uses, still exist.
  std::unique_ptr<Tfview> window_;
};

TEST_F(NavigationPopupsE2eTest, LinksRunScriptsAndOpenOnlyWhatTheyMay) {
  MessageBoxAnswerer boxes;
  Load("index.htm", "Home");
  Click("script");
  ASSERT_TRUE(WaitFor([&] { return Called("tools:Proc2(a b,c)"); })) << ::testing::PrintToString(scripts_->calls());
  Click("plain");
  ASSERT_TRUE(WaitFor([&] { return Called("main:Proc1()"); })) << ::testing::PrintToString(scripts_->calls());

  Click("external");
  Click("ext");
  Click("openit");
  // The three launches must appear in click order: external address, decoded file path, then a
  // copy under the temp folder.
  ASSERT_TRUE(WaitFor([&] { return launcher_.calls().size() >= 3; })) << ::testing::PrintToString(launcher_.calls());
  const auto launches = launcher_.calls();
  EXPECT_EQ(launches[0], "open https://example.com/x?y=1");
  EXPECT_EQ(launches[1], "open " + (folder_ / "docs" / "a b.pdf").string());
  EXPECT_TRUE(launches[2].starts_with("open " + manager_->PublicationTempFolder())) << launches[2];

  Click("bad-external");
  Click("bad-ext");
  // Both refused links show the same box, and neither reaches the launcher or navigates the page.
  ASSERT_TRUE(WaitFor([&] { return boxes.texts.size() >= 2; }));
  EXPECT_EQ(boxes.texts,
            (std::vector<std::string>{std::string(kMsgCannotExecuteFile), std::string(kMsgCannotExecuteFile)}));
  EXPECT_EQ(launcher_.calls().size(), 3u) << "refused links reach no program";
  EXPECT_EQ(window_->crm()->Url(), kBase + "index.htm") << "every link was cancelled";
}

TEST_F(NavigationPopupsE2eTest, LinksOfAPageFromElsewhereDoNothing) {
  // The same page served from another origin (a page of the web) may not drive the shell.
  window_->crm()->LoadUrl(
      "data:text/html,<title>Data</title><a id='script' href='dodudizu://Proc1/'>s</a>"
      "<a id='external' href='zvexternal://https://example.com/'>e</a>"
      "<a id='other' href='http://kestrune.invalid/popup.htm'>o</a>");
  // A data: page is of another origin than kBase, so its shell links must do nothing.
  ASSERT_TRUE(WaitFor([&] { return window_->crm()->Title() == "Data"; }));
  Click("script");
  Click("external");
  // An ordinary link clicked after them shows the clicks reach the filter.
  Click("other");
  // Clicks are evaluated in order, so once the ordinary link reaches OnBeforeNavigate, the two
  // shell links have already been through the filter.
  ASSERT_TRUE(WaitFor([&] { return Called("user:OnBeforeNavigate(http://kestrune.invalid/popup.htm,)"); }))
      << ::testing::PrintToString(scripts_->calls());
  EXPECT_FALSE(Called("main:Proc1()")) << ::testing::PrintToString(scripts_->calls());
  EXPECT_TRUE(launcher_.calls().empty());
}

TEST_F(NavigationPopupsE2eTest, PopupTargetsOpenWithTheDesktopAndNoWindow) {
  Load("index.htm", "Home");
  // The target name matches in any case ("_ZVexternal"). Each launch is awaited before the next,
  // so their order is fixed.
  Evaluate("window.open('https://example.com/y', '_ZVexternal'); 1");
  ASSERT_TRUE(WaitFor([&] { return launcher_.calls().size() == 1; }));
  Evaluate("window.open('docs/a%20b.pdf', '_zvopenext'); 1");
  ASSERT_TRUE(WaitFor([&] { return launcher_.calls().size() == 2; }));
  // The C++ escape yields a JS \", so the href holds a quote and a space. The browser may encode
  // these, so only the prefix of the second argument is checked.
  Evaluate(
      "var a = document.createElement('a'); a.href = 'page.htm?x=\\\" y'; a.target = '_zvnewinstance';"
      "document.body.appendChild(a); a.click(); 1");
  ASSERT_TRUE(WaitFor([&] { return launcher_.calls().size() == 3; })) << ::testing::PrintToString(launcher_.calls());
  const auto launches = launcher_.calls();
  EXPECT_EQ(launches[0], "open https://example.com/y");
  EXPECT_EQ(launches[1], "open " + (folder_ / "docs" / "a b.pdf").string());
  // Only the new-instance launch records an argument list: "page" followed by the address.
  ASSERT_EQ(launcher_.argument_lists().size(), 1u);
  const std::vector<std::string> arguments = launcher_.argument_lists()[0];
  ASSERT_EQ(arguments.size(), 2u);
  EXPECT_EQ(arguments[0], "page");
  EXPECT_TRUE(arguments[1].starts_with(kBase + "page.htm?x=")) << arguments[1];
  EXPECT_EQ(window_->PopupChildCount(), 0) << "no popup window for the shell's targets";
}

TEST_F(NavigationPopupsE2eTest, PopupsTakeTheRequestedGeometry) {
  Load("index.htm", "Home");
  Evaluate("window.open('popup.htm', 'a', 'left=60,top=40,width=320,height=240'); 1");
  ASSERT_TRUE(WaitFor([&] { return XGeometry("Popup page").has_value(); }));
  const ui::Rect placed = *XGeometry("Popup page");
  EXPECT_EQ(placed.x, 60);
  EXPECT_EQ(placed.y, 40);
  EXPECT_EQ(placed.width, 320);
  // Height is a range: at least the 240 asked for, with up to 80 pixels of slack.
  EXPECT_GE(placed.height, 240);
  EXPECT_LE(placed.height, 320);
  EXPECT_EQ(window_->PopupChildCount(), 1);

  // Too small, and far off the screen (1280 x 1024): at least 100 pixels, inside the screen.
  Evaluate("window.open('second.htm', 'b', 'left=5000,top=5000,width=50,height=60'); 1");
  ASSERT_TRUE(WaitFor([&] { return XGeometry("Second popup").has_value(); }));
  const ui::Rect small = *XGeometry("Second popup");
  EXPECT_EQ(small.width, 100);
  EXPECT_GE(small.height, 100);
  EXPECT_EQ(small.x + small.width, 1280) << small.x;
  EXPECT_EQ(small.y + small.height, 1024) << small.y;
  EXPECT_EQ(window_->PopupChildCount(), 2);
}

TEST_F(NavigationPopupsE2eTest, TwoPopupsOfOneScriptBothOpenAndCloseChildFormsClosesThem) {
  Load("index.htm", "Home");
  Evaluate(
      "window.open('popup.htm', 'one', 'width=300,height=200');"
      "window.open('second.htm', 'two', 'width=300,height=200'); 1");
  ASSERT_TRUE(WaitFor([&] { return XGeometry("Popup page") && XGeometry("Second popup"); }));
  EXPECT_EQ(window_->PopupChildCount(), 2);

  // Without the argument it closes only the popups; the main window stays open.
  window_->CloseChildForms();
  ASSERT_TRUE(WaitFor([&] { return window_->PopupChildCount() == 0; }));
  EXPECT_FALSE(XGeometry("Popup page").has_value());
  EXPECT_FALSE(XGeometry("Second popup").has_value());
  EXPECT_FALSE(window_->IsClosed());
}

TEST_F(NavigationPopupsE2eTest, APopupsPageClosesItsWindow) {
  Load("index.htm", "Home");
  Evaluate("window.open('selfclose.htm', 'c', 'width=300,height=200'); 1");
  // The page closes itself 300 ms after loading, so the count is first seen at 1, then at 0.
  ASSERT_TRUE(WaitFor([&] { return window_->PopupChildCount() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return window_->PopupChildCount() == 0; }));
  EXPECT_FALSE(XGeometry("Closing itself").has_value());
}

TEST_F(NavigationPopupsE2eTest, OpenLinkInPopupAndTheMainWindowClosingItsPopupsFirst) {
  Load("index.htm", "Home");
  window_->Form().SetClientSize(900, 600);
  ASSERT_TRUE(WaitFor([&] { return window_->Form().Bounds().width == 900; }));
  window_->OpenLinkInPopup(kBase + "popup.htm");
  ASSERT_TRUE(WaitFor([&] { return XGeometry("Popup page").has_value(); }));
  const ui::Rect popup = *XGeometry("Popup page");
  // Against the 900 x 600 client area, the popup is expected at 600 x 400, two thirds of each
  // side.
  EXPECT_EQ(popup.width, 600);
  EXPECT_EQ(popup.height, 400);
  Evaluate("window.open('second.htm', 'b', 'width=300,height=200'); 1");
  ASSERT_TRUE(WaitFor([&] { return window_->PopupChildCount() == 2; }));

  // The first Close is refused while popups are open. The main window closes on its own once they
  // are gone.
  EXPECT_FALSE(window_->Form().Close()) << "the popups close first";
  ASSERT_TRUE(WaitFor([&] { return window_->IsClosed(); }));
  EXPECT_EQ(window_->PopupChildCount(), 0);
}

}  // namespace
}  // namespace kestrune::testing
