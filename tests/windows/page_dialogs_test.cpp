// What pages ask of the main window: JavaScript dialogs through the pending record, HTTP
// authentication, permissions decided by the script, the download filter and progress line.
#include "publication/pub_manager.h"
#include "support/pub_manager_test_access.h"
#include "windows/main_window_fixture.h"
#include "windows/page_dialog_text.h"

namespace kestrune::testing {
namespace {

// Records each answer in a log that is shared through a pointer, so the test can still read it
// after the callback has been moved into the window and destroyed there.
struct RecordingDialog final : engine::JsDialogCallback {
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  // Destruction is logged as "released", so the log shows both whether the page got an answer and
  // that the window let go of the callback afterwards, in that order.
  ~RecordingDialog() override { log->push_back("released"); }
  void Continue(bool ok, const std::string& input) override {
    // Writes "ok" or "cancel", then a space and the input only when the input is non-empty:
    // Continue(true, "typed") logs "ok typed" and Continue(false, "") logs "cancel".
    log->push_back(std::string(ok ? "ok" : "cancel") + (input.empty() ? "" : " " + input));
  }
};

// The message "Sure?" and the default text "default" are read back from the last recorded prompt
// at the end of the first test. The default origin is on the publication's own host.
engine::JsDialogRequest Dialog(engine::JsDialogType type, const std::string& origin = "tzv://kestrune.invalid/a.htm") {
  return {type, origin, "Sure?", "default"};
}

TEST_F(MainWindowTest, JavaScriptDialogsAreAnsweredFromTheLoopOrSuppressed) {
  using engine::JsDialogHandling;
  using engine::JsDialogType;
  // box_answer is queued only when set, and text_answer only for prompts. handling is the value
  // OnJsDialog must return, and answers is the whole expected log, release included.
  struct Case {
    const char* name;
    JsDialogType type;
    bool suppressed_by_variable;
    std::optional<ui::MessageResult> box_answer;
    ui::TextPromptAnswer text_answer;
    JsDialogHandling handling;
    std::vector<std::string> answers;
  };
  // An answered alert and the suppressed cases log only "released": the callback is dropped and
  // Continue is never called for them.
  const Case cases[] = {
      {"alert", JsDialogType::kAlert, false, ui::MessageResult::kOk, {}, JsDialogHandling::kHandled, {"released"}},
      {"confirm yes",
       JsDialogType::kConfirm,
       false,
       ui::MessageResult::kYes,
       {},
       JsDialogHandling::kHandled,
       {"ok", "released"}},
      {"confirm no",
       JsDialogType::kConfirm,
       false,
       ui::MessageResult::kNo,
       {},
       JsDialogHandling::kHandled,
       {"cancel", "released"}},
      {"prompt typed",
       JsDialogType::kPrompt,
       false,
       {},
       std::vector<std::string>{"typed"},
       JsDialogHandling::kHandled,
       {"ok typed", "released"}},
      {"prompt cancelled",
       JsDialogType::kPrompt,
       false,
       {},
       std::nullopt,
       JsDialogHandling::kHandled,
       {"cancel", "released"}},
      {"alert suppressed", JsDialogType::kAlert, true, {}, {}, JsDialogHandling::kSuppress, {"released"}},
      {"confirm suppressed", JsDialogType::kConfirm, true, {}, {}, JsDialogHandling::kSuppress, {"released"}},
  };
  Tfview& window = Create();
  engine::FakeBrowser& browser = ShowWithBrowser();
  BrowserCreated(browser);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is set on every pass so that one case's suppression does not carry into the
    // next; "1" suppresses and "0" allows.
    manager_->Variables().SetPubVariable("zvsuppressjsdlg", c.suppressed_by_variable ? "1" : "0", false);
    if (c.box_answer) app_.QueueMessageBoxAnswer(*c.box_answer);
    if (c.type == JsDialogType::kPrompt) app_.QueueTextAnswer(c.text_answer);
    // The counts are taken before the call, so the checks below count only the boxes or prompts
    // that this case adds.
    const size_t boxes = app_.message_boxes().size();
    const size_t prompts = app_.text_prompts().size();
    auto callback = std::make_shared<RecordingDialog>();
    // The log is copied out before the callback is moved away, because the window may destroy the
    // callback.
    auto log = callback->log;
    EXPECT_EQ(window.BrowserClient().OnJsDialog(browser, Dialog(c.type), std::move(callback)), c.handling);
    if (c.handling == JsDialogHandling::kHandled) {
      // A handled dialog is only queued. Neither Continue nor the release may happen before the
      // loop runs.
      EXPECT_TRUE(log->empty()) << "answered inside the engine's event";
    }
    // The queued work shows the box or prompt, answers the callback with the queued answer, and
    // then releases it.
    app_.ProcessPendingWork();
    EXPECT_EQ(*log, c.answers);
    const bool shown = c.handling == JsDialogHandling::kHandled;
    // Alerts and confirms are counted as message boxes and prompts as text prompts. A suppressed
    // dialog adds neither.
    EXPECT_EQ(app_.message_boxes().size(), boxes + (shown && c.type != JsDialogType::kPrompt ? 1 : 0));
    EXPECT_EQ(app_.text_prompts().size(), prompts + (shown && c.type == JsDialogType::kPrompt ? 1 : 0));
  }
  // The last prompt recorded is the one from "prompt cancelled", since both suppressed cases are
  // alerts or confirms. It carries the request's default text as its only field.
  const ui::TextPromptRequest& prompt = app_.text_prompts().back();
  ASSERT_EQ(prompt.fields.size(), 1u);
  EXPECT_EQ(prompt.fields[0].value, "default");
  EXPECT_EQ(prompt.message, "Sure?");
}

TEST_F(MainWindowTest, ASecondDialogWhileOneIsPendingIsSuppressedAndAnExternalPageIsNamed) {
  Tfview& window = Create();
  engine::FakeBrowser& browser = ShowWithBrowser();
  form().SetTitle("Publication");
  auto first = std::make_shared<RecordingDialog>();
  auto second = std::make_shared<RecordingDialog>();
  auto second_log = second->log;
  EXPECT_EQ(window.BrowserClient().OnJsDialog(
                browser, Dialog(engine::JsDialogType::kAlert, "https://Other.Example:8443/p?q"), first),
            engine::JsDialogHandling::kHandled);
  // The first alert is still waiting because the loop has not run yet, so the second is refused at
  // once.
  EXPECT_EQ(window.BrowserClient().OnJsDialog(browser, Dialog(engine::JsDialogType::kAlert), std::move(second)),
            engine::JsDialogHandling::kSuppress);
  app_.ProcessPendingWork();
  // Only one box appears: the suppressed second alert is never shown.
  ASSERT_EQ(app_.message_boxes().size(), 1u);
  EXPECT_EQ(app_.message_boxes()[0].caption, "Publication - other.example");
  // Once answered, the next one is shown again, under the window's own caption.
  auto third = std::make_shared<RecordingDialog>();
  // The third alert uses the publication's own origin, so its caption gets no host suffix.
  EXPECT_EQ(window.BrowserClient().OnJsDialog(browser, Dialog(engine::JsDialogType::kAlert), std::move(third)),
            engine::JsDialogHandling::kHandled);
  app_.ProcessPendingWork();
  ASSERT_EQ(app_.message_boxes().size(), 2u);
  EXPECT_EQ(app_.message_boxes()[1].caption, "Publication");
}

// Records "user:password" for each Continue and "cancel" for each Cancel, so one list shows which
// way the prompt was answered.
struct RecordingAuth final : engine::AuthCallback {
  std::vector<std::string> answers;
  void Continue(const std::string& user, const std::string& password) override {
    answers.push_back(user + ":" + password);
  }
  void Cancel() override { answers.push_back("cancel"); }
};

TEST_F(MainWindowTest, AuthenticationAsksForNameAndMaskedPasswordFromTheLoop) {
  Tfview& window = Create();
  engine::FakeBrowser& browser = ShowWithBrowser();
  engine::AuthRequest request;
  request.origin_url = "http://intranet.example/private";
  request.host = "intranet.example";
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed);
    // The two strings fill the prompt's fields in order, name then password. std::nullopt stands
    // for a cancelled prompt, which must turn into Cancel.
    app_.QueueTextAnswer(confirmed ? ui::TextPromptAnswer(std::vector<std::string>{"ann", "s3cret"}) : std::nullopt);
    auto callback = std::make_shared<RecordingAuth>();
    // The window takes the request, returns true and answers later. The empty check that follows
    // shows that nothing is answered inside the call.
    EXPECT_TRUE(window.BrowserClient().OnAuthCredentials(browser, request, callback));
    EXPECT_TRUE(callback->answers.empty());
    app_.ProcessPendingWork();
    EXPECT_EQ(callback->answers, std::vector<std::string>{confirmed ? "ann:s3cret" : "cancel"});
  }
  // The last prompt is from the cancelled pass. Its title uses the request's host field.
  const ui::TextPromptRequest& prompt = app_.text_prompts().back();
  EXPECT_EQ(prompt.title, "Authentication required - intranet.example");
  ASSERT_EQ(prompt.fields.size(), 2u);
  EXPECT_EQ(prompt.fields[0].label, "User name:");
  EXPECT_FALSE(prompt.fields[0].masked);
  EXPECT_EQ(prompt.fields[1].label, "Password:");
  EXPECT_TRUE(prompt.fields[1].masked);
}

struct RecordingPermission final : engine::PermissionCallback {
  // The value stays empty until Continue runs. This tells "never answered" apart from "answered
  // with no bits", which is how a denial arrives.
  std::optional<uint32_t> granted;
  void Continue(uint32_t bits) override { granted = bits; }
};

TEST_F(MainWindowTest, PermissionsAreDecidedByTheScriptAndDeniedByDefault) {
  struct Case {
    const char* name;
    bool media;
    std::optional<std::string> script_result;  // nothing: the event is not defined
    uint32_t granted;
  };
  // A media request asks for both capture bits together. A prompt request asks for geolocation
  // alone.
  const uint32_t camera_and_mic = engine::kPermissionAudioCapture | engine::kPermissionVideoCapture;
  // For media, the script's result is read as the bits to grant: "2" grants only video, while "-1"
  // and "yes" grant nothing. For prompts it is the other way round: "0" accepts the asked
  // permission and "1" denies it.
  const Case cases[] = {
      {"media, no event", true, std::nullopt, 0},
      {"media, -1", true, "-1", 0},
      {"media, camera only", true, "2", engine::kPermissionVideoCapture},
      {"media, not a number", true, "yes", 0},
      {"prompt, no event", false, std::nullopt, 0},
      {"prompt, accepted (0)", false, "0", engine::kPermissionGeolocation},
      {"prompt, denied (1)", false, "1", 0},
  };
  Tfview& window = Create();
  engine::FakeBrowser& browser = ShowWithBrowser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripts = std::make_unique<FakePublicationScripts>();
    FakePublicationScripts& fake = *scripts;
    // Each pass installs fresh fake scripts, so results and recorded calls do not leak between
    // cases. The reference is taken before the unique_ptr is moved into the manager.
    PubManagerTestAccess::Scripts(*manager_) = std::move(scripts);
    const char* event = c.media ? "user:OnRequestMediaAccessPermission" : "user:OnShowPermissionPrompt";
    // Without a result the event is left undefined, and the request must then be denied.
    if (c.script_result) fake.SetResult(event, *c.script_result);
    engine::PermissionRequest request{"https://maps.example/",
                                      c.media ? camera_and_mic : engine::kPermissionGeolocation, c.media};
    auto callback = std::make_shared<RecordingPermission>();
    EXPECT_TRUE(window.BrowserClient().OnPermissionRequest(browser, request, callback));
    EXPECT_FALSE(callback->granted.has_value());
    app_.ProcessPendingWork();
    // Comparing the optional with c.granted requires that Continue was called, so a denial is
    // still an answer with 0.
    EXPECT_EQ(callback->granted, c.granted);
    ASSERT_FALSE(fake.calls().empty());
    EXPECT_EQ(fake.calls().back(),
              std::string(event) + "(https://maps.example/," + std::to_string(request.permissions) + ")");
  }
}

// ";", ",", " " and "|" all separate entries. An entry blocks only if it equals the whole MIME
// type, ignoring case, so a part such as "text/h" or "html" does not block. An empty type or an
// empty filter never blocks.
TEST(PageDialogTextTest, TheDownloadFilterComparesWholeTypes) {
  struct Case {
    const char* filter;
    const char* mime;
    bool blocked;
  };
  const Case cases[] = {
      {"application/pdf;text/html", "text/html", true},
      {"application/pdf;text/html", "TEXT/HTML", true},
      {"application/pdf, text/html", "text/h", false},
      {"application/pdf text/html", "html", false},
      {"application/pdf;text/html", "", false},
      {"application/x-msdownload|application/zip", "application/zip", true},
      {"", "text/html", false},
      {";;", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownloadFilterBlocks(c.filter, c.mime), c.blocked) << c.filter << " / " << c.mime;
  }
}

// Only the file name of full_path is shown. A percent of -1 switches the line to the byte count.
TEST(PageDialogTextTest, ProgressShowsThePercentOrTheBytesReceived) {
  engine::DownloadItem item;
  item.full_path = "/home/u/Downloads/report.csv";
  item.percent = 42;
  EXPECT_EQ(DownloadProgressText(item), "Downloading report.csv - 42 %");
  item.percent = -1;
  item.received_bytes = 123456;
  EXPECT_EQ(DownloadProgressText(item), "Downloading report.csv - 123456 bytes");
}

// Pages on the publication's host give an empty result in any letter case and with any port, and
// so do about:blank and text that is not a URL. Other hosts come back lowercased, without user
// info or port, and an IPv6 address keeps its brackets.
TEST(PageDialogTextTest, OnlyExternalPagesNameTheirHost) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"tzv://kestrune.invalid/index.htm", ""},
      {"http://kestrune.invalid/index.php", ""},
      {"http://KESTRUNE.invalid:80/x", ""},
      {"https://user:pw@Bank.Example:443/login", "bank.example"},
      {"http://[::1]:8080/", "[::1]"},
      {"about:blank", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExternalPageHost(c.url, "kestrune.invalid"), c.host) << c.url;
}

// The bool passed to Continue is ignored; only the chosen path or the cancellation is logged.
struct RecordingDownload final : engine::DownloadCallback {
  std::vector<std::string> answers;
  void Continue(const std::string& path, bool) override { answers.push_back("continue " + path); }
  void Cancel() override { answers.push_back("cancel"); }
};

TEST_F(MainWindowTest, AFilteredDownloadIsRefusedWithAMessageAndProgressReachesTheStatusPane) {
  // The filter is placed in the manager before the window is created.
  PubManagerTestAccess::DownloadFilter(*manager_) = "application/pdf;text/html";
  Tfview& window = Create();
  engine::FakeBrowser& browser = ShowWithBrowser();
  engine::DownloadItem item;
  item.url = "http://kestrune.invalid/a.pdf";
  item.mime_type = "application/pdf";
  item.suggested_name = "a.pdf";
  auto refused = std::make_shared<RecordingDownload>();
  // OnBeforeDownload takes the download and returns true. The refusal and its message come only
  // from the loop.
  EXPECT_TRUE(window.BrowserClient().OnBeforeDownload(browser, item, refused));
  app_.ProcessPendingWork();
  EXPECT_EQ(refused->answers, std::vector<std::string>{"cancel"});
  // A filtered type is refused before any save dialog is asked for.
  EXPECT_TRUE(app_.file_dialogs().empty());
  ASSERT_EQ(app_.message_boxes().size(), 1u);
  EXPECT_EQ(app_.message_boxes()[0].text, "This feature has been disabled.");

  // Progress updates carry full_path and percent. The status pane shows both the text and the bar
  // value.
  item.full_path = "/tmp/a.pdf";
  item.percent = 30;
  window.BrowserClient().OnDownloadUpdated(browser, item);
  EXPECT_EQ(form().status().Text(), "Downloading a.pdf - 30 %");
  EXPECT_EQ(form().status().Progress(), 30);
  // Once the download is no longer in progress, the pane clears both its text and its progress.
  item.in_progress = false;
  window.BrowserClient().OnDownloadUpdated(browser, item);
  EXPECT_EQ(form().status().Text(), "");
  EXPECT_EQ(form().status().Progress(), 0);
}

}  // namespace
}  // namespace kestrune::testing
