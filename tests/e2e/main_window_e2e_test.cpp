// The main window on real GTK and WebKitGTK under an X server: PDF export checked with
// pdftotext, the print block against the action, Ctrl+P and window.print(), a hidden copy
// action against Ctrl+C, find, zoom, full screen and the context menu. Keys and dialog answers
// come from xdotool, as a person's would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/shell_window_host.h"
#include "platform/engine/webkit_engine.h"
#include "platform/ui/gtk_ui.h"
#include "publication/pub_manager.h"
#include "support/fake_publication_scripts.h"
#include "support/loopback_http_server.h"
#include "support/manager_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/webkit_test_engine.h"
#include "windows/main_window/main_window.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 60s;
constexpr const char* kPageUrl = "tzv://kestrune.invalid/page.htm";
constexpr const char* kPage =
    "<html><head><title>Main window page</title></head><body>"
    "<p id='text'>Kestrune export sample with the word needle inside.</p>"
    "<script>window.menus = 0; document.addEventListener('contextmenu', () => window.menus++);</script>"
    "</body></html>";

class PageHandler final : public engine::ResourceHandler {
 public:
  ~PageHandler() override {
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
  }
  void StartRequest(engine::ResourceRequest request, std::shared_ptr<engine::ResourceCompletion> completion) override {
    std::lock_guard lock(mutex_);
    workers_.emplace_back([completion] {
      engine::ResourceResponse response;
      response.status = 200;
      response.status_text = "OK";
      response.mime_type = "text/html";
      response.content_length = std::string_view(kPage).size();
      response.body = std::make_unique<engine::MemoryBodyReader>(kPage);
      completion->Continue(std::move(response));
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

class RecordingLauncher final : public UrlLauncher {
 public:
  void OpenWithDefaultProgram(const std::string& target) override { opened.push_back(target); }
  void StartProgram(const std::string&, const std::vector<std::string>&) override {}
  std::vector<std::string> opened;
};

std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int result = pclose(pipe);
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

class MainWindowE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    app_ = test::CreateTestApplication().release();
    engine_ = engine::CreateWebKitEngine(*app_).release();
    engine_->RegisterScheme("tzv", std::make_shared<PageHandler>());
    test::StartTestEngine(*engine_);
  }

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    manager_ = std::make_unique<TZVPubManager>(services_.Make());
    window_host_ = std::make_unique<ShellWindowHost>(*manager_);
  }
  void TearDown() override {
    window_.reset();
    app_->RunUntil([] { return false; }, 100ms);
  }

  void Set(const char* setting, const char* value) {
    PubManagerTestAccess::SetGeneralSetting(*manager_, setting, value);
  }

  // Creates the window, shows it, creates its browser and loads the page.
  engine::Browser& Open() {
    MainWindowHooks hooks;
    hooks.launcher = &launcher_;
    window_ = CreateMainWindow(*app_, *engine_, *window_host_, std::move(hooks));
    window_->Form().SetTitle(title_);
    window_->StartFirstDisplay();
    EXPECT_TRUE(WaitFor([&] { return window_->crm() != nullptr; }));
    window_->LoadUrlInFrame(kPageUrl, "");
    EXPECT_TRUE(WaitFor([&] { return !window_->PleaseWaitVisible(); }));
    // The initial focus (ticinitfocus) lands on the page.
    app_->RunUntil([] { return false; }, 600ms);
    return *window_->crm();
  }
  bool WaitFor(const std::function<bool()>& done) { return app_->RunUntil(done, kWait); }
  std::string Evaluate(const std::string& code) {
    std::optional<engine::JsResult> result;
    if (!window_->crm()) {
      ADD_FAILURE() << "no browser to evaluate " << code;
      return "";
    }
    window_->crm()->EvaluateJavaScript(code, [&](engine::JsResult answer) { result = answer; });
    EXPECT_TRUE(WaitFor([&] { return result.has_value(); }));
    return result ? result->value : "";
  }
  // xdotool on a thread while the main loop keeps serving (a modal dialog may be running).
  int Xdotool(const std::string& arguments) {
    auto done = std::async(std::launch::async, [arguments] {
      int status = -1;
      RunCommand("timeout 15 xdotool " + arguments + " >/dev/null 2>&1", &status);
      return status;
    });
    app_->RunUntil([&] { return done.wait_for(0ms) == std::future_status::ready; }, 30s);
    return done.get();
  }
  int KeyToWindow(const std::string& keys) {
    return Xdotool("search --sync --onlyvisible --name '^" + title_ + "$' windowfocus --sync key --clearmodifiers " +
                   keys);
  }
  // Control held while key goes down and up, then let go (xdotool's "key ctrl+x" lets Control go
  // first).
  int ControlKeyToWindow(const std::string& key) {
    return Xdotool("search --sync --onlyvisible --name '^" + title_ + "$' windowfocus --sync keydown ctrl keydown " +
                   key + " keyup " + key + " keyup ctrl");
  }
  // Starts answering the dialog titled title with keys, before what opens it: a modal dialog
  // runs inside whatever serves the loop then, so the answer must already be on its way.
  // Focusing a dialog that is still being mapped can fail (X gives BadMatch); such a try sent no
  // key, so it is made again while the dialog is on screen. The keys go as input to the focused
  // window, not as events sent to the dialog's window: a dialog that closes on the key press is
  // gone before its release would arrive. xdotool's own words reach the output when it gives up.
  std::future<int> AnswerLater(const std::string& title, const std::string& keys) {
    return std::async(std::launch::async, [title, keys] {
      const std::string window = "--onlyvisible --name '^" + title + "$'";
      int status = -1;
      std::string said = RunCommand("timeout 15 xdotool search --sync " + window + " 2>&1 >/dev/null", &status);
      bool focused = false;
      for (int attempt = 0; status == 0 && !focused && attempt < 20; ++attempt) {
        // The pause lets the dialog take the focus before the keys come.
        said = RunCommand("xdotool search " + window + " sleep 0.5 windowfocus --sync 2>&1 >/dev/null", &status);
        focused = status == 0;
        if (!focused) RunCommand("xdotool search " + window + " >/dev/null 2>&1", &status);
      }
      if (focused) said = RunCommand("xdotool key " + keys + " 2>&1 >/dev/null", &status);
      if (!focused || status != 0) {
        std::fprintf(stderr, "answering '%s' with %s failed: %s\n", title.c_str(), keys.c_str(), said.c_str());
        return status == 0 ? -1 : status;
      }
      return 0;
    });
  }
  // Waits for the answer; false when no such dialog showed. The pump after lets the dialog go
  // (a modal dialog holds the keys of the other windows while it lives).
  bool Answered(std::future<int>& answer) {
    app_->RunUntil([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 30s);
    const bool answered = answer.get() == 0;
    Pump(300ms);
    return answered;
  }
  bool DialogShown(const std::string& title) {
    int status = -1;
    RunCommand("xdotool search --onlyvisible --name '^" + title + "$' >/dev/null 2>&1", &status);
    return status == 0;
  }
  std::string ClipboardText() {
    g_autofree gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    return text ? text : "";
  }
  void Pump(std::chrono::milliseconds time) {
    app_->RunUntil([] { return false; }, time);
  }

  static inline ui::Application* app_ = nullptr;
  static inline engine::EngineApplication* engine_ = nullptr;
  static inline Tfview* kept_window_ = nullptr;
  FakeServices services_;
  std::unique_ptr<TZVPubManager> manager_;
  std::unique_ptr<ShellWindowHost> window_host_;  // the windows' view of manager_
  RecordingLauncher launcher_;
  std::unique_ptr<Tfview> window_;
  std::string title_ = "kestrune-window-e2e-" + std::to_string(getpid());
};

TEST_F(MainWindowE2eTest, PdfExportWritesThePagesTextInTheOrientationOfTheSettings) {
  struct Case {
    const char* landscape;
    bool wide;
  };
  const std::filesystem::path folder = services_.scratch.path() / "pdf";
  std::filesystem::create_directories(folder);
  for (const Case& c : {Case{"1", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.landscape);
    // The window goes before the manager it was made with.
    window_.reset();
    manager_ = std::make_unique<TZVPubManager>(services_.Make());
    window_host_ = std::make_unique<ShellWindowHost>(*manager_);
    Set("pdflands", c.landscape);
    Set("pdfoap", "1");
    launcher_.opened.clear();
    Open();
    const std::string path = (folder / (std::string("export-") + c.landscape)).string();
    // The save dialog is answered as a person would: the name typed, Enter.
    auto answer = std::async(std::launch::async, [path] {
      int status = -1;
      RunCommand(
          "timeout 15 xdotool search --sync --onlyvisible --name '^Save As$' windowfocus --sync key ctrl+a type '" +
              path + "' >/dev/null 2>&1 && sleep 0.3 && xdotool key Return",
          &status);
      return status;
    });
    window_->ExecuteAction(ActionId::kPrintToPDF);
    app_->RunUntil([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 30s);
    EXPECT_EQ(answer.get(), 0);
    ASSERT_TRUE(WaitFor([&] { return !launcher_.opened.empty(); })) << "the export ends and opens the PDF";
    EXPECT_EQ(launcher_.opened[0], path + ".pdf") << "the default extension is pdf";
    const std::string text = RunCommand("pdftotext '" + path + ".pdf' - 2>&1");
    EXPECT_NE(text.find("Kestrune export sample with the word needle inside."), std::string::npos) << text;
    const std::string info = RunCommand("pdfinfo '" + path + ".pdf' 2>&1");
    double width = 0, height = 0;
    const size_t size = info.find("Page size:");
    ASSERT_NE(size, std::string::npos) << info;
    ASSERT_EQ(std::sscanf(info.c_str() + size, "Page size: %lf x %lf", &width, &height), 2) << info;
    EXPECT_EQ(width > height, c.wide) << info;
  }
}

TEST_F(MainWindowE2eTest, PrintBlockStopsTheActionCtrlPAndWindowPrintWithItsMessage) {
  Set("bloppx", "1");
  engine::Browser& browser = Open();
  ASSERT_TRUE(window_->BlockPrinting());
  const std::string message = manager_->ApplicationTitle();

  std::future<int> answer = AnswerLater(message, "Return");
  EXPECT_EQ(KeyToWindow("ctrl+p"), 0);
  EXPECT_TRUE(Answered(answer)) << "Ctrl+P";
  answer = AnswerLater(message, "Return");
  browser.ExecuteJavaScript("window.print();", "", 0);
  EXPECT_TRUE(Answered(answer)) << "window.print()";
  answer = AnswerLater(message, "Return");
  window_->ExecuteAction(ActionId::kPrint);
  EXPECT_TRUE(Answered(answer)) << "the action";
  EXPECT_FALSE(DialogShown("Print"));

  // Without the block the page's print() reaches the print dialog.
  window_->SetBlockPrinting(false);
  answer = AnswerLater("Print", "Escape");
  browser.ExecuteJavaScript("window.print();", "", 0);
  EXPECT_TRUE(Answered(answer));
}

TEST_F(MainWindowE2eTest, AHiddenCopyActionKeepsCtrlCFromTheClipboard) {
  Open();
  Evaluate("window.getSelection().selectAllChildren(document.getElementById('text')); 1");
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
  window_->Actions()[ActionId::kCopy].visible = false;
  EXPECT_EQ(KeyToWindow("ctrl+c"), 0);
  Pump(500ms);
  EXPECT_EQ(ClipboardText(), "before");

  window_->Actions()[ActionId::kCopy].visible = true;
  EXPECT_EQ(KeyToWindow("ctrl+c"), 0);
  ASSERT_TRUE(WaitFor([&] { return ClipboardText() != "before"; }));
  EXPECT_NE(ClipboardText().find("needle"), std::string::npos);
}

TEST_F(MainWindowE2eTest, FindSelectsTheWordAndClosingClearsIt) {
  Open();
  window_->ExecuteAction(ActionId::kFind);
  ASSERT_NE(window_->FindDialog1(), nullptr);
  EXPECT_TRUE(window_->FindDialog1()->IsVisible());
  window_->FindDialog1Find({"NEEDLE", true, false});
  ASSERT_TRUE(WaitFor([&] { return Evaluate("window.getSelection().toString()") == "needle"; }));
  window_->FindDialog1()->Close();
  ASSERT_TRUE(WaitFor([&] { return Evaluate("window.getSelection().toString()").empty(); }));
}

TEST_F(MainWindowE2eTest, ZoomKeysAndActionsStepTheZoomOnce) {
  engine::Browser& browser = Open();
  const int width = std::stoi(Evaluate("window.innerWidth"));
  window_->ExecuteAction(ActionId::kZoomIn);
  EXPECT_DOUBLE_EQ(browser.ZoomLevel(), 1.1);
  ASSERT_TRUE(WaitFor([&] { return std::stoi(Evaluate("window.innerWidth")) < width; }));
  EXPECT_EQ(ControlKeyToWindow("KP_Subtract"), 0);
  Pump(200ms);
  EXPECT_DOUBLE_EQ(browser.ZoomLevel(), 1.0) << "one step, not two";
  EXPECT_EQ(ControlKeyToWindow("KP_Subtract"), 0);
  Pump(200ms);
  EXPECT_DOUBLE_EQ(browser.ZoomLevel(), 0.9);
  EXPECT_EQ(KeyToWindow("ctrl+plus"), 0);
  Pump(200ms);
  EXPECT_DOUBLE_EQ(browser.ZoomLevel(), 1.0);
  window_->Actions()[ActionId::kZoomIn].visible = false;
  EXPECT_EQ(KeyToWindow("ctrl+plus"), 0);
  Pump(200ms);
  EXPECT_DOUBLE_EQ(browser.ZoomLevel(), 1.0) << "hidden zoom-in stops the engine's own zoom key";
  window_->ExecuteAction(ActionId::kZoomOut);
  window_->ExecuteAction(ActionId::kResetZoom);
  EXPECT_DOUBLE_EQ(browser.ZoomLevel(), 1.0);
  ASSERT_TRUE(WaitFor([&] { return std::stoi(Evaluate("window.innerWidth")) == width; }));
}

TEST_F(MainWindowE2eTest, TheContextMenuReachesThePageButNoMenuOpens) {
  engine::Browser& browser = Open();
  EXPECT_EQ(Xdotool("search --sync --onlyvisible --name '^" + title_ +
                    "$' windowfocus --sync mousemove --window %1 200 100 click 3"),
            0);
  ASSERT_TRUE(WaitFor([&] { return Evaluate("window.menus") == "1"; }));
  Pump(300ms);
  EXPECT_EQ(window_->CurBrowser(), &browser);
  bool menu_shown = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (gtk_widget_get_visible(widget) && gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_POPUP &&
        GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(widget)))) {
      menu_shown = true;
    }
  }
  g_list_free(toplevels);
  EXPECT_FALSE(menu_shown);
}

// Last: it keeps its window (see the end of the test).
TEST_F(MainWindowE2eTest, FullScreenByF11AndEscapeGivesTheWindowItsSizeBack) {
  Open();
  ui::Window& form = window_->Form();
  form.SetClientSize(700, 500);
  ASSERT_TRUE(WaitFor([&] { return form.Bounds().width == 700 && form.Bounds().height == 500; }));
  const ui::Rect monitor = form.MonitorRect();
  EXPECT_EQ(KeyToWindow("F11"), 0);
  ASSERT_TRUE(WaitFor([&] { return window_->CurrentFullScreen(); }));
  EXPECT_TRUE(WaitFor([&] { return form.Bounds().width == monitor.width; }));
  EXPECT_FALSE(form.Status().IsVisible());
  EXPECT_EQ(KeyToWindow("Escape"), 0);
  ASSERT_TRUE(WaitFor([&] { return !window_->CurrentFullScreen(); }));
  EXPECT_TRUE(WaitFor([&] { return form.Bounds().width == 700 && form.Bounds().height == 500; }))
      << form.Bounds().width << "x" << form.Bounds().height;
  EXPECT_TRUE(form.Status().IsVisible());
  // Without a window manager the toplevel never reports full screen, and WebKit's view keeps a
  // full-screen timer that fires after the view is gone. This program ends with the test (each
  // test runs in a process of its own), so the window is hidden and kept rather than destroyed.
  form.Hide();
  kept_window_ = window_.release();
}

// What a page asks of the user, answered by a person at the dialogs of the main window. The
// dialogs share their title with the window (plus the host of an outside page), so the person
// looks for a window of that title that is not the main window.
class PageRequestsE2eTest : public MainWindowE2eTest {
 protected:
  // Starts a person who waits for a dialog titled title (other than the main window), gives it
  // the focus and runs the xdotool commands of `answer` ("key Return", "type x && xdotool key
  // Return"); started before what opens the dialog, since the dialog runs a loop of its own.
  std::future<int> Person(const std::string& title, const std::string& answer) {
    // The windows of that title already shown (the main window) are not the dialog.
    std::string shown = RunCommand("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    for (char& c : shown) c = c == '\n' ? ' ' : c;
    const std::string script = "shown='" + shown +
                               "'; for attempt in $(seq 150); do "
                               "for w in $(xdotool search --onlyvisible --name '^" +
                               title +
                               "$' 2>/dev/null); do case \" $shown \" in *\" $w \"*) continue;; esac; "
                               "sleep 0.5; xdotool windowfocus --sync $w && xdotool " +
                               answer + " && exit 0; exit 1; done; sleep 0.1; done; exit 2";
    return std::async(std::launch::async, [script] {
      int status = -1;
      RunCommand("timeout 20 bash -c \"" + Escaped(script) + "\" >/dev/null 2>&1", &status);
      return status;
    });
  }
  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\' || c == '$') out += '\\';
      out += c;
    }
    return out;
  }
  std::string WaitForValue(const std::string& expression, const std::string& pending) {
    std::string value = pending;
    WaitFor([&] { return (value = Evaluate(expression)) != pending; });
    return value;
  }
  // Gives the page a leave question that asks while window.keep is true and counts in
  // window.asked, then uses the page: the engine asks only on a page the person has used.
  void AddLeaveQuestion() {
    Evaluate(
        "window.keep = true; window.asked = 0; window.addEventListener('beforeunload', e => { if (!window.keep) "
        "return; window.asked++; e.preventDefault(); e.returnValue = 'unsaved'; }); 1");
    EXPECT_EQ(Xdotool("search --sync --onlyvisible --name '^" + title_ +
                      "$' windowfocus --sync mousemove --window %1 200 100 click 1"),
              0);
    Pump(300ms);
  }
  // Asks for the person's close and answers the page's question with "Stay"; the times the
  // page has asked. The engine's question is drawn in the page and holds its script; Escape
  // answers "stay". A key sent before the question shows is lost, so it is sent until the page
  // runs again.
  std::string CloseAndStay() {
    EXPECT_FALSE(window_->Form().Close());
    if (!window_->crm()) return "";
    std::optional<engine::JsResult> asked;
    window_->crm()->EvaluateJavaScript("window.asked", [&](engine::JsResult answer) { asked = answer; });
    for (int attempt = 0; attempt < 20 && !asked; ++attempt) {
      EXPECT_FALSE(window_->IsClosed()) << "the close waits for the person";
      KeyToWindow("Escape");
      app_->RunUntil([&] { return asked.has_value(); }, 60s);
    }
    Pump(300ms);
    return asked ? asked->value : "";
  }
  void Navigate(const std::string& url, const std::string& page_title) {
    window_->LoadUrlInFrame(url, "");
    ASSERT_TRUE(WaitFor([&] { return window_->crm()->Title() == page_title && !window_->crm()->IsLoading(); }))
        << window_->crm()->Title();
    Pump(300ms);
  }
};

TEST_F(PageRequestsE2eTest, AlertConfirmAndPromptOfAnOutsidePageGetThePersonsAnswers) {
  LoopbackHttpServer server(std::map<std::string, std::string>{
      {"/dialogs", "<html><head><title>Dialogs</title></head><body></body></html>"}});
  Open();
  Navigate(server.Url("/dialogs"), "Dialogs");
  const std::string title = window_->Form().Title() + " - 127.0.0.1";
  struct Case {
    const char* code;
    const char* answer;
    const char* seen;
  };
  const Case cases[] = {
      {"(alert('hello'), 'closed')", "key Return", "closed"},
      {"confirm('Sure?')", "key alt+y", "true"},
      {"confirm('Sure?')", "key alt+n", "false"},
      {"confirm('Sure?')", "key Escape", "false"},
      {"prompt('Your name?', 'nobody')", "key ctrl+a && xdotool type 'Ann Smith' && xdotool key Return", "Ann Smith"},
      {"prompt('Your name?', 'nobody')", "key Return", "nobody"},
      {"String(prompt('Your name?', 'nobody'))", "key Escape", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Evaluate("window.seen = 'pending'; 1");
    std::future<int> person = Person(title, c.answer);
    window_->crm()->ExecuteJavaScript(std::string("window.seen = String(") + c.code + ");", "", 0);
    EXPECT_TRUE(Answered(person)) << "no dialog titled " << title;
    EXPECT_EQ(WaitForValue("window.seen", "pending"), c.seen);
  }
}

TEST_F(PageRequestsE2eTest, ABasicAuthPageLoadsWithTheCredentialsTypedInTheDialog) {
  LoopbackHttpServer server(std::map<std::string, std::string>{
      {"/private", "<html><head><title>Private page</title></head><body></body></html>"}});
  server.RequireBasicAuth("/private", "ann:s3cret");
  Open();
  const std::string title = manager_->GetLocalString("SAuthenticationRequired") + " - 127.0.0.1";
  std::future<int> person = Person(title, "type ann && xdotool key Tab && xdotool type s3cret && xdotool key Return");
  window_->LoadUrlInFrame(server.Url("/private"), "");
  EXPECT_TRUE(Answered(person)) << "no dialog titled " << title;
  ASSERT_TRUE(WaitFor([&] { return window_->crm()->Title() == "Private page"; })) << window_->crm()->Title();
}

TEST_F(PageRequestsE2eTest, ADownloadIsSavedWhereThePersonChoseAndAFilteredTypeIsRefused) {
  LoopbackHttpServer server(
      std::map<std::string, std::string>{{"/report.bin", "column;value\n"}, {"/blocked.bin", "never saved"}});
  server.SetContentType("/report.bin", "application/octet-stream",
                        "Content-Disposition: attachment; filename=\"report.bin\"\r\n");
  server.SetContentType("/blocked.bin", "application/x-kestrune-blocked",
                        "Content-Disposition: attachment; filename=\"blocked.bin\"\r\n");
  PubManagerTestAccess::DownloadFilter(*manager_) = "text/plain application/x-kestrune-blocked";
  Open();
  const std::filesystem::path folder = services_.scratch.path() / "downloads";
  std::filesystem::create_directories(folder);
  const std::string chosen = (folder / "chosen-name.bin").string();

  std::future<int> person =
      Person("Save As", "key ctrl+a && xdotool type '" + chosen + "' && sleep 0.3 && xdotool key Return");
  window_->LoadUrlInFrame(server.Url("/report.bin"), "");
  EXPECT_TRUE(Answered(person)) << "no save dialog";
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream file(chosen);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return text == "column;value\n";
  })) << "the download reaches the chosen path";

  // The filtered type: the shell says the feature is off, and no save dialog is offered.
  person = Person(window_->Form().Title(), "key Return");
  window_->LoadUrlInFrame(server.Url("/blocked.bin"), "");
  EXPECT_TRUE(Answered(person)) << "no message about the refused download";
  EXPECT_FALSE(DialogShown("Save As"));
  std::vector<std::string> requested = server.requested();
  EXPECT_NE(std::find(requested.begin(), requested.end(), "GET /blocked.bin"), requested.end());
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u) << "only the first download was saved";
}

TEST_F(PageRequestsE2eTest, ALocationRequestIsDeniedUnlessTheScriptGrantsIt) {
  auto scripts = std::make_unique<FakePublicationScripts>();
  FakePublicationScripts& fake = *scripts;
  PubManagerTestAccess::Scripts(*manager_) = std::move(scripts);
  Open();
  const std::string ask =
      "window.seen = 'pending'; navigator.geolocation.getCurrentPosition(() => window.seen = 'granted', "
      "e => window.seen = 'error ' + e.code); 1";
  Evaluate(ask);
  EXPECT_EQ(WaitForValue("window.seen", "pending"), "error 1") << "1: permission denied, the script decided nothing";
  ASSERT_FALSE(fake.calls().empty());
  EXPECT_TRUE(fake.calls().back().starts_with("user:OnShowPermissionPrompt(tzv://kestrune.invalid"))
      << fake.calls().back();
  EXPECT_TRUE(fake.calls().back().ends_with("," + std::to_string(engine::kPermissionGeolocation) + ")"))
      << fake.calls().back();

  fake.SetResult("user:OnShowPermissionPrompt", "0");
  window_->crm()->Reload();
  ASSERT_TRUE(WaitFor([&] { return !window_->crm()->IsLoading() && Evaluate("document.readyState") == "complete"; }));
  Evaluate(ask);
  // Granted, the request goes on to the position provider (none here: code 2, or a position).
  EXPECT_NE(WaitForValue("window.seen", "pending"), "error 1") << "a granted request is not refused";
}

TEST_F(PageRequestsE2eTest, ALeavePageQuestionAsksOnTheUsersCloseButNotOnAForcedOne) {
  Open();
  AddLeaveQuestion();
  EXPECT_EQ(CloseAndStay(), "1");
  EXPECT_FALSE(window_->IsClosed());
  EXPECT_TRUE(window_->Form().IsVisible());
  ASSERT_NE(window_->crm(), nullptr);

  // The exit action closes without the page's question.
  window_->Exit1Click();
  EXPECT_TRUE(WaitFor([&] { return window_->IsClosed(); }));
  EXPECT_EQ(window_->crm(), nullptr);
}

// After "Stay" the window is fully open again: the page still opens popups, and the person's
// next close is a new one, asked of the script again, that closes the popups and the window.
TEST_F(PageRequestsE2eTest, AfterStayingPopupsOpenAndTheNextCloseIsAskedOfTheScriptAgain) {
  auto scripts = std::make_unique<FakePublicationScripts>();
  FakePublicationScripts& fake = *scripts;
  PubManagerTestAccess::Scripts(*manager_) = std::move(scripts);
  const auto close_queries = [&] {
    return std::count(fake.calls().begin(), fake.calls().end(), "user:OnWindowCloseQuery(main)");
  };
  Open();
  ASSERT_NE(window_->crm(), nullptr);
  AddLeaveQuestion();
  EXPECT_EQ(CloseAndStay(), "1");
  ASSERT_FALSE(window_->IsClosed()) << "the page did not ask";
  EXPECT_EQ(close_queries(), 1);
  EXPECT_FALSE(window_->FClosingChildren());

  Evaluate("window.open('popup.htm', 'after', 'width=300,height=200'); 1");
  ASSERT_TRUE(WaitFor([&] { return window_->PopupChildCount() == 1; })) << "the popup was refused after staying";

  Evaluate("window.keep = false; 1");
  EXPECT_FALSE(window_->Form().Close());
  ASSERT_TRUE(WaitFor([&] { return window_->IsClosed(); }));
  EXPECT_EQ(close_queries(), 2) << "the second close is asked of the script again";
  EXPECT_EQ(window_->PopupChildCount(), 0);
}

}  // namespace
}  // namespace kestrune::testing
