// The HTML dialogs and the input box on WebKitGTK under an X server (Xvfb), with the runtime on
// fakes: a dialog shows its page (served from memory while it is open) at the META size, modal
// over the main window with its caption buttons, runs its script's events, and closes by the
// page's bridge call, by the script's close and by its window's close button; a dialog opened
// from an open one is the current one until it closes. The input box is answered with xdotool.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/shell_window_host.h"
#include "platform/engine/webkit_engine.h"
#include "platform/ui/gtk_ui.h"
#include "support/fake_publication_scripts.h"
#include "support/keyboard_person.h"
#include "support/package_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/recording_launcher.h"
#include "support/webkit_test_engine.h"
#include "windows/html_dialog.h"
#include "windows/input_box.h"
#include "windows/main_window/main_window.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// Bounds every RunUntil; StepRunner's own 20 s deadline is shorter, so it starts closing stuck
// dialogs before this wait gives up.
constexpr auto kWait = 30s;
// The host must match the name given to ServeInternalHost, so that the engine sends these URLs to
// PageHandler.
const std::string kBase = "http://kestrune.invalid/";
// PageHandler recognises a dialog request by finding this path anywhere in the URL.
const std::string kDialogPage = "zvintsys/dlg.htm";

// The main window's page from memory, and the open dialog's page from the dialog stack, as the
// scheme handler serves them: on worker threads.
class PageHandler final : public engine::ResourceHandler {
 public:
  // Joins every worker the handler started, so that no request thread outlives it; the workers
  // never take this mutex, so holding it while joining cannot deadlock.
  ~PageHandler() override {
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
  }
  // Each request runs on its own thread and does not block the engine's calling thread. The URL
  // and the completion are captured by value, so the worker does not depend on the request object.
  void StartRequest(engine::ResourceRequest request, std::shared_ptr<engine::ResourceCompletion> completion) override {
    std::lock_guard lock(mutex_);
    workers_.emplace_back([url = request.url, completion] {
      std::optional<std::string> body;
      if (url.find(kDialogPage) != std::string::npos) {
        // With no dialog open the snapshot is empty, and the request is answered with a 404 whose
        // body is "missing".
        body = HtmlDialogs().DialogPageSnapshot();
      } else {
        body = "<html><head><title>Main</title></head><body>main</body></html>";
      }
      engine::ResourceResponse response;
      response.status = body ? 200 : 404;
      response.status_text = body ? "OK" : "Not Found";
      response.mime_type = "text/html";
      const std::string text = body.value_or("missing");
      // The length is taken from the same text that the body reader serves, so the two always
      // agree.
      response.content_length = text.size();
      response.body = std::make_unique<engine::MemoryBodyReader>(text);
      completion->Continue(std::move(response));
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Returns the last visible toplevel whose title matches. Hidden windows are skipped, so a dialog
// window that still exists but is hidden counts as closed. g_list_free releases only the list
// nodes, not the windows.
GtkWidget* VisibleToplevel(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(item->data));
    if (text && title == text && gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_WIDGET(item->data);
  }
  g_list_free(windows);
  return found;
}

// Steps that run from the main loop, also inside the dialogs' modal loops: each waits for its
// condition, then acts once. Past the deadline it closes the open dialogs, so that a step that
// never comes ends the test instead of leaving it in a modal loop.
class StepRunner {
 public:
  struct Step {
    const char* name;
    std::function<bool()> ready;
    std::function<void()> act;
  };
  explicit StepRunner(std::vector<Step> steps)
      : steps_(std::move(steps)), deadline_(std::chrono::steady_clock::now() + 20s) {
    // Polls every 40 ms from the main loop, which keeps the steps running inside nested modal
    // loops too.
    source_ = g_timeout_add(40, &Tick, this);
  }
  // Removing the source stops Tick from being called with a destroyed runner.
  ~StepRunner() { g_source_remove(source_); }
  bool Done() const { return next_ >= steps_.size(); }
  std::string Waiting() const { return Done() ? "" : steps_[next_].name; }

 private:
  static gboolean Tick(gpointer data) {
    auto* self = static_cast<StepRunner*>(data);
    // While an action is running, ticks from any nested loop return at once, so one step's action
    // never starts inside another's.
    if (self->busy_ || self->Done()) return G_SOURCE_CONTINUE;
    if (std::chrono::steady_clock::now() > self->deadline_) {
      // Past the deadline each tick closes the current dialog, so nested dialogs close one per
      // tick until their loops unwind.
      HtmlDialogs().CloseCurrent();
      return G_SOURCE_CONTINUE;
    }
    Step& step = self->steps_[self->next_];
    if (!step.ready()) return G_SOURCE_CONTINUE;
    // The step counts as done before its action runs, so it acts exactly once even if the action
    // re-enters this source.
    ++self->next_;
    // An action may open a dialog whose modal loop runs this source again.
    self->busy_ = true;
    step.act();
    self->busy_ = false;
    return G_SOURCE_CONTINUE;
  }
  std::vector<Step> steps_;
  size_t next_ = 0;
  bool busy_ = false;
  std::chrono::steady_clock::time_point deadline_;
  guint source_ = 0;
};

class HtmlDialogE2eTest : public ::testing::Test {
 protected:
  // The application, engine and handler are made once per suite and kept in statics; they are
  // released from their owners and are not destroyed here. Without DISPLAY none of them is
  // created, and SetUp skips each test.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    app_ = test::CreateTestApplication().release();
    handler_ = std::make_shared<PageHandler>();
    engine_ = engine::CreateWebKitEngine(*app_).release();
    engine_->ServeInternalHost("kestrune.invalid", handler_);
    test::StartTestEngine(*engine_);
  }

  // The order matters: the window host refers to the manager, the package is opened before the
  // fake scripts replace the manager's scripts, and both must be in place before the main window
  // is created. The first display counts as ready once crm() is set.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool missing";
    TestPackage package;
    package.site = {{"index.htm", "home"}};
    manager_ = std::make_unique<TZVPubManager>(services_.Make());
    window_host_ = std::make_unique<ShellWindowHost>(*manager_);
    manager_->OpenPackage(WriteTestPublication(services_, package));
    auto scripts = std::make_unique<FakePublicationScripts>();
    // A raw pointer is kept before ownership moves into the manager, so Called() can read the
    // recorded calls.
    scripts_ = scripts.get();
    PubManagerTestAccess::Scripts(*manager_) = std::move(scripts);
    MainWindowHooks hooks;
    hooks.launcher = &launcher_;
    window_ = CreateMainWindow(*app_, *engine_, *window_host_, std::move(hooks));
    window_->StartFirstDisplay();
    ASSERT_TRUE(app_->RunUntil([&] { return window_->crm() != nullptr; }, kWait));
  }

  void TearDown() override {
    if (!window_) return;
    window_.reset();
    // Runs the loop briefly after the window is destroyed, so queued work for it is handled before
    // the next test.
    app_->RunUntil([] { return false; }, 100ms);
  }

  HtmlDialogEnvironment Environment() {
    HtmlDialogEnvironment environment;
    environment.application = app_;
    environment.engine = engine_;
    environment.host = window_host_.get();
    environment.shared_client = &window_->BrowserClient();
    environment.owner = &window_->Form();
    environment.page_url = kBase + kDialogPage;
    // Dialog files are served from entries_, and a path that is not there gives no content.
    environment.read_entry = [this](const std::string& path) -> std::optional<std::string> {
      auto it = entries_.find(path);
      if (it == entries_.end()) return std::nullopt;
      return it->second;
    };
    return environment;
  }
  // The current dialog shows the page titled title, loaded.
  static bool CurrentShows(const std::string& title) {
    // True only when a dialog is current, its browser shows that title and has finished loading,
    // and a visible toplevel carries the title.
    Tfhtm* dialog = HtmlDialogs().Current();
    engine::Browser* browser = dialog ? dialog->hinfo() : nullptr;
    return browser && browser->Title() == title && !browser->IsLoading() && VisibleToplevel(title);
  }
  bool Called(const std::string& call) const {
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
  std::unique_ptr<Tfview> window_;
  std::map<std::string, std::string> entries_;
};

// The dialog's size is taken from the WindowWidth and WindowHeight meta tags; for example, 420 and
// 260 give the 420 by 260 window checked below.
std::string DialogPage(const std::string& title, int width, int height) {
  return "<html><head><title>" + title + "</title><meta name=\"WindowWidth\" content=\"" + std::to_string(width) +
         "\"><meta name=\"WindowHeight\" content=\"" + std::to_string(height) + "\"></head><body>" + title +
         "</body></html>";
}

TEST_F(HtmlDialogE2eTest, DialogsShowTheirPagesNestAndCloseByThePageTheScriptAndTheirWindow) {
  // Keyed by the paths that read_entry is asked for when the dialogs named outer and inner open.
  entries_["tzvint/dir/outer.htm"] = DialogPage("Outer dialog", 420, 260);
  entries_["tzvint/dir/inner.htm"] = DialogPage("Inner dialog", 300, 180);
  struct Seen {
    int width = 0, height = 0;
    bool deletable = false, modal = false, over_main = false;
    int inner_width = 0;
    size_t depth_with_inner = 0;
    bool outer_current_after_inner = false;
  } seen;
  Tfhtm* outer = nullptr;
  auto open_inner = [&] { ASSERT_NE(Tfhtm::Open(Environment(), "inner", false), nullptr); };
  StepRunner steps({
      {"outer shown", [&] { return CurrentShows("Outer dialog"); },
       [&] {
         GtkWindow* window = GTK_WINDOW(VisibleToplevel("Outer dialog"));
         gtk_window_get_size(window, &seen.width, &seen.height);
         seen.deletable = gtk_window_get_deletable(window);
         seen.modal = gtk_window_get_modal(window);
         seen.over_main = gtk_window_get_transient_for(window) != nullptr;
         open_inner();
       }},
      {"inner shown", [&] { return CurrentShows("Inner dialog"); },
       [&] {
         seen.depth_with_inner = HtmlDialogs().Depth();
         gtk_window_get_size(GTK_WINDOW(VisibleToplevel("Inner dialog")), &seen.inner_width, nullptr);
         // The page's own close, through the page bridge of the main window.
         HtmlDialogs().Current()->hinfo()->EvaluateJavaScript("kestrune.CloseCurrentWindow(); 1",
                                                              [](engine::JsResult) {});
       }},
      {"inner closed by its page", [&] { return HtmlDialogs().Depth() == 1 && !VisibleToplevel("Inner dialog"); },
       [&] {
         // Recorded here, because by the final step the outer dialog is closed too.
         seen.outer_current_after_inner = HtmlDialogs().Current() == outer && CurrentShows("Outer dialog");
         open_inner();
       }},
      {"inner shown again", [&] { return CurrentShows("Inner dialog"); },
       [&] { HtmlDialogs().CloseCurrent(); }},  // the script's CloseCurrentDialog
      {"inner closed by the script", [&] { return HtmlDialogs().Depth() == 1 && !VisibleToplevel("Inner dialog"); },
       [&] { gtk_window_close(GTK_WINDOW(VisibleToplevel("Outer dialog"))); }},  // its close button
  });
  // The outer dialog is opened before the loop runs, and the first step waits for it to show.
  outer = Tfhtm::Open(Environment(), "outer", false);
  ASSERT_NE(outer, nullptr);
  // Ends when every step has run and no dialog is left, or after kWait. Success is checked
  // afterwards through steps.Done(), so a failure names the step still awaited.
  app_->RunUntil([&] { return steps.Done() && HtmlDialogs().Depth() == 0; }, kWait);
  ASSERT_TRUE(steps.Done()) << "waiting for: " << steps.Waiting();
  EXPECT_EQ(seen.width, 420);
  EXPECT_EQ(seen.height, 260);
  EXPECT_EQ(seen.inner_width, 300);
  EXPECT_TRUE(seen.deletable) << "the caption keeps its close button";
  EXPECT_TRUE(seen.modal);
  EXPECT_TRUE(seen.over_main);
  EXPECT_EQ(seen.depth_with_inner, 2u);
  EXPECT_TRUE(seen.outer_current_after_inner) << "closing the inner dialog makes the outer current again";
  for (const char* call : {"outer.zvx:OnInitialization()", "outer.zvx:OnShowDialog()",
                           "outer.zvx:OnDisplayContents(outer)", "inner.zvx:OnDisplayContents(inner)"})
    EXPECT_TRUE(Called(call)) << call;
  // With every dialog closed there is no page left, so a late dialog request would get a 404.
  EXPECT_FALSE(HtmlDialogs().DialogPageSnapshot().has_value());
  EXPECT_TRUE(app_->RunUntil([] { return !VisibleToplevel("Outer dialog"); }, kWait));
}

TEST_F(HtmlDialogE2eTest, TheInputBoxGivesTheTypedTextTheDefaultOnEnterAndNothingOnCancel) {
  struct Case {
    const char* query;
    std::string keys;
    std::string expected;
  };
  // Each keys string continues an xdotool command line, and "&& xdotool" joins a second call.
  // Return alone accepts the default "given", while Escape gives an empty answer even after text
  // was typed.
  const Case cases[] = {
      {"Your name?", "key ctrl+a type Ada && xdotool key Return", "Ada"},
      {"*Your password?", "key ctrl+a type s3cret && xdotool key Return", "s3cret"},
      {"Your name?", "key Return", "given"},
      {"Your name?", "key ctrl+a type typed && xdotool key Escape", ""},
  };
  Tfinput input(*app_, *window_host_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.keys);
    // The person is set up before Ask, because Ask blocks until the box is answered.
    testing::KeyboardPerson person("Kestrune input e2e", c.keys);
    const std::string answer = input.Ask(c.query, "Kestrune input e2e", "given", &window_->Form());
    person.Answered();
    EXPECT_EQ(answer, c.expected);
  }
}

}  // namespace
}  // namespace kestrune::testing
