// The developer tools of popup windows on WebKitGTK under an X server: F12 in a popup opens its
// Web Inspector when the publication allows the developer tools and not otherwise, and with
// "DevToolsInPopup" every popup opens its own while the main window shows its developer tools.
// The engine (developer extras on) reports whether a browser's inspector is open.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "app/shell_window_host.h"
#include "platform/engine/webkit_engine.h"
#include "platform/ui/gtk_ui.h"
#include "support/manager_fixture.h"
#include "support/webkit_test_engine.h"
#include "windows/main_window/main_window.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
// The bound on every WaitFor; RunUntil gives up after it, so a failing expectation costs at most a
// minute rather than hanging the run.
constexpr auto kWait = 60s;
// Every URL the tests load starts here, and SetUpTestSuite hands this host to PageHandler, so
// pages are answered in-process and never fetched from a network.
const std::string kBase = "http://kestrune.invalid/";

// Every page is the popup page but the home page, answered on worker threads as the runtime's
// handler does.
class PageHandler final : public engine::ResourceHandler {
 public:
  // Joins every worker thread before the handler goes away. The workers never take mutex_, so
  // holding it while joining cannot stall them.
  ~PageHandler() override {
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
  }
  // Returns at once. Each request gets its own thread, which builds the page and hands it back
  // through completion->Continue, so the engine sees the answer arrive off its own thread. The URL
  // is copied into the thread because request goes away when this returns.
  void StartRequest(engine::ResourceRequest request, std::shared_ptr<engine::ResourceCompletion> completion) override {
    std::lock_guard lock(mutex_);
    workers_.emplace_back([url = request.url, completion] {
      // Any URL containing index.htm gets the home page. Anything else, such as popup.htm, gets
      // the page titled "Popup page", which OpenPopup and WebViewOfWindow look for.
      const bool home = url.find("index.htm") != std::string::npos;
      const std::string body = home ? "<html><head><title>Home</title></head><body>home</body></html>"
                                    : "<html><head><title>Popup page</title></head><body>popup</body></html>";
      engine::ResourceResponse response;
      response.status = 200;
      response.status_text = "OK";
      response.mime_type = "text/html";
      response.content_length = body.size();
      response.body = std::make_unique<engine::MemoryBodyReader>(body);
      completion->Continue(std::move(response));
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Depth-first search that returns the first widget whose type is or derives from WebKitWebView, or
// null when there is none.
GtkWidget* FindWebView(GtkWidget* widget) {
  if (g_type_is_a(G_OBJECT_TYPE(widget), g_type_from_name("WebKitWebView"))) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  // The list is newly allocated and freed below; the widgets in it are not owned by this function.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) found = FindWebView(GTK_WIDGET(child->data));
  g_list_free(children);
  return found;
}

// The web view of the visible top-level window titled title, or null.
GtkWidget* WebViewOfWindow(const std::string& title) {
  GtkWidget* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item && !view; item = item->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(item->data));
    // Hidden top-levels with the same title are passed over; the first visible match decides.
    if (text && title == text && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      view = FindWebView(GTK_WIDGET(item->data));
  }
  g_list_free(windows);
  return view;
}

// A key press as the keyboard gives it to the focused view.
void PressKey(GtkWidget* view, guint keyval) {
  // Builds a synthetic key press and delivers it straight to the view with gtk_widget_event, so
  // the window needs no real keyboard focus. The event holds its own reference to the view's
  // GdkWindow, which gdk_event_free releases.
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // The hardware keycode is the first one the keymap lists for keyval; it stays 0 when the keymap
  // has none.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &count) &&
      count > 0)
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  // The event carries the seat's keyboard as its device; with no seat it has no device.
  if (seat) gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  gtk_widget_event(view, event);
  gdk_event_free(event);
}

class PopupDevToolsE2eTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Without DISPLAY it returns early and leaves app_ null, and
  // SetUp then skips every test. The engine is started with developer tools on, so each test's
  // publication options decide whether F12 opens anything.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    // The application and the engine are released and never deleted, so they live until the
    // process exits and are shared by every test.
    app_ = test::CreateTestApplication().release();
    handler_ = std::make_shared<PageHandler>();
    engine_ = engine::CreateWebKitEngine(*app_).release();
    engine_->ServeInternalHost("kestrune.invalid", handler_);
    engine::EngineSettings settings;
    settings.developer_tools = true;
    test::StartTestEngine(*engine_, settings);
  }

  // Each test gets a fresh manager, window host and main window. It waits for the main browser to
  // exist, then for the home page to finish loading, so every test starts from a settled main
  // window.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    manager_ = std::make_unique<TZVPubManager>(services_.Make());
    window_host_ = std::make_unique<ShellWindowHost>(*manager_);
    window_ = CreateMainWindow(*app_, *engine_, *window_host_);
    window_->StartFirstDisplay();
    ASSERT_TRUE(WaitFor([&] { return window_->crm() != nullptr; }));
    window_->crm()->LoadUrl(kBase + "index.htm");
    ASSERT_TRUE(WaitFor([&] { return window_->crm()->Title() == "Home" && !window_->crm()->IsLoading(); }));
  }

  // window_ is null when SetUp skipped. Popups are closed before the main window is destroyed. The
  // loop then runs 100ms with a predicate that is never true, just to let pending events drain.
  void TearDown() override {
    if (!window_) return;
    ClosePopups();
    window_.reset();
    app_->RunUntil([] { return false; }, 100ms);
  }

  // Writes into this test's runtime options. The tests set options before opening the popup whose
  // behaviour they check.
  void SetOption(const char* name, const char* value) {
    services_.runtime_options.Root()->FindOrCreateElement(name).SetValue(value);
  }
  bool WaitFor(const std::function<bool()>& done) { return app_->RunUntil(done, kWait); }

  // Opens the popup page with window.open; its browser once the page has loaded in it.
  engine::Browser* OpenPopup() {
    // The popup counts as opened only once PopupChildCount rises above this value.
    const int before = window_->PopupChildCount();
    window_->crm()->ExecuteJavaScript("window.open('popup.htm', '_blank', 'width=400,height=300');", "", 0);
    engine::Browser* popup = nullptr;
    const bool loaded = WaitFor([&] {
      if (window_->PopupChildCount() <= before) return false;
      // Looks for the new popup's browser among the 49 identifiers after the main browser's.
      // Identifiers already in opened_ are skipped, so a second popup is never mistaken for the
      // first.
      for (int id = window_->crm()->Identifier() + 1; id < window_->crm()->Identifier() + 50 && !popup; ++id) {
        engine::Browser* browser = engine_->FindBrowser(id);
        if (browser && browser->IsPopup() && !opened_.contains(id) && browser->Title() == "Popup page" &&
            !browser->IsLoading())
          popup = browser;
      }
      // Also waits for a visible window titled "Popup page" with a web view, so PressKey has a
      // target.
      return popup != nullptr && WebViewOfWindow("Popup page") != nullptr;
    });
    EXPECT_TRUE(loaded) << "no popup window with its page";
    if (popup) opened_.insert(popup->Identifier());
    return popup;
  }
  // A script round trip through the popup's page: what the page's process was sent before it
  // has been handled.
  void RoundTrip(engine::Browser& browser) {
    // answered lives on this stack frame. The callback runs on the loop that WaitFor spins, so the
    // frame is still alive when it fires. A failed ASSERT returns only from RoundTrip.
    bool answered = false;
    browser.EvaluateJavaScript("1", [&](const engine::JsResult&) { answered = true; });
    ASSERT_TRUE(WaitFor([&] { return answered; }));
  }
  void ClosePopups() {
    // The wait's result is ignored; a popup that will not close shows up as a failure in the next
    // expectation instead.
    window_->CloseChildForms(true);
    WaitFor([&] { return window_->PopupChildCount() == 0; });
  }

  // Static, so one application, engine and handler serve every test in the suite.
  static inline ui::Application* app_ = nullptr;
  static inline engine::EngineApplication* engine_ = nullptr;
  static inline std::shared_ptr<PageHandler> handler_;
  FakeServices services_;
  std::unique_ptr<TZVPubManager> manager_;
  std::unique_ptr<ShellWindowHost> window_host_;  // the windows' view of manager_
  std::unique_ptr<Tfview> window_;
  // Belongs to this test instance, so each test starts with an empty set.
  std::set<int> opened_;  // the popups' browsers so far
};

// The refused case runs first and the allowed case second. Each round sets the option before its
// popup opens, and closes its popups so the next round's popup is the only one.
TEST_F(PopupDevToolsE2eTest, F12InAPopupOpensItsInspectorOnlyWhenThePublicationAllowsIt) {
  for (const bool allowed : {false, true}) {
    SetOption("DeveloperTools", allowed ? "True" : "False");
    engine::Browser* popup = OpenPopup();
    ASSERT_NE(popup, nullptr);
    EXPECT_FALSE(popup->DevToolsShown());
    PressKey(WebViewOfWindow("Popup page"), GDK_KEY_F12);
    if (allowed) {
      EXPECT_TRUE(WaitFor([&] { return popup->DevToolsShown(); })) << "F12 allowed: the popup's inspector opens";
      // F12 in the popup must not open the main browser's inspector.
      EXPECT_FALSE(window_->crm()->DevToolsShown()) << "the main browser's stays closed";
      // Waits for the inspector to close, so the popup closes without it.
      popup->CloseDevTools();
      EXPECT_TRUE(WaitFor([&] { return !popup->DevToolsShown(); }));
    } else {
      // The round trip waits until the page's process has handled what was sent before it, so a
      // late inspector would show up in the next check.
      RoundTrip(*popup);
      EXPECT_FALSE(popup->DevToolsShown()) << "F12 refused by the publication";
    }
    ClosePopups();
  }
}

// The main window's developer tools are opened first. Each popup is then expected to show its own
// without any key press, and both popups stay open, hence the count of 2.
TEST_F(PopupDevToolsE2eTest, WithDevToolsInPopupEachPopupOpensItsOwnWhileTheMainWindowShowsTheirs) {
  SetOption("DeveloperTools", "True");
  SetOption("DevToolsInPopup", "True");
  window_->ShowDevTools();
  ASSERT_TRUE(WaitFor([&] { return window_->crm()->DevToolsShown(); })) << "the main window's panel";
  for (int round = 0; round < 2; ++round) {
    engine::Browser* popup = OpenPopup();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(WaitFor([&] { return popup->DevToolsShown(); })) << "popup " << round;
  }
  EXPECT_EQ(window_->PopupChildCount(), 2);
}

}  // namespace
}  // namespace kestrune::testing
