// HTML dialogs on the fake UI and engine: the page read from the package and served from
// memory, its META settings, the events in its own script, the stack of open dialogs, and the
// closing order (browser first, window after).
#include <map>

#include "windows/html_dialog.h"
#include "windows/main_window_fixture.h"

namespace kestrune::testing {
namespace {

// Dialog pages come from entries_, keyed as "tzvint/dir/<name>.htm". A key not in the map reads as
// nullopt, as if the package had no such page.
class HtmlDialogTest : public MainWindowTest {
 protected:
  HtmlDialogEnvironment Environment() {
    HtmlDialogEnvironment environment;
    environment.application = &app_;
    environment.engine = &engine_;
    environment.host = &window_host_;
    environment.page_url = "tzv://kestrune.invalid/zvintsys/dlg.htm";
    environment.read_entry = [this](const std::string& path) -> std::optional<std::string> {
      auto it = entries_.find(path);
      if (it == entries_.end()) return std::nullopt;
      return it->second;
    };
    return environment;
  }
  // Runs the dialog's modal loop with work queued for it: `inside` runs once the browser exists.
  void ShowAndRun(Tfhtm& dialog, std::function<void()> inside) {
    // The hook runs when the engine makes the dialog's browser. Posting OnAfterCreated lets
    // creation return first, and posting inside again makes it run only after that event has been
    // handled.
    engine_.set_on_create([this, &dialog, inside](engine::FakeBrowser& browser) {
      app_.Post([this, &dialog, &browser, inside] {
        dialog.OnAfterCreated(browser);  // the engine's after-created event
        app_.Post(inside);
      });
    });
    // The dialog is shown only after kShowDelayMs, so advancing the fake clock by that much starts
    // its loop and the posted work. The hook is cleared afterwards so that later browsers in the
    // same test are not handled as this dialog's.
    app_.AdvanceTime(Tfhtm::kShowDelayMs);
    engine_.set_on_create(nullptr);
  }
  // The newest window is taken as the dialog's form, which holds only right after Open.
  ui::FakeWindow& DialogForm() { return *app_.windows().back(); }
  std::map<std::string, std::string> entries_;
};

// A page absent from entries_ and a page present but empty both make Open return null, with no
// script event and nothing left on the dialog stack.
TEST_F(HtmlDialogTest, AMissingPageShowsNothingAndRunsNoEvent) {
  engine_.Start({});
  EXPECT_EQ(Tfhtm::Open(Environment(), "nothing", false), nullptr);
  entries_["tzvint/dir/empty.htm"] = "";
  EXPECT_EQ(Tfhtm::Open(Environment(), "empty", false), nullptr);
  EXPECT_TRUE(scripts_->calls().empty());
  EXPECT_EQ(HtmlDialogs().Current(), nullptr);
  HtmlDialogs().CloseCurrent();  // nothing to close
  EXPECT_FALSE(HtmlDialogs().DialogPageSnapshot().has_value());
}

TEST_F(HtmlDialogTest, ADialogShowsItsPageAtTheMetaSizeRunsItsEventsAndClosesBrowserFirst) {
  engine_.Start({});
  entries_["tzvint/dir/ask.htm"] =
      "<html><head><meta name=\"WindowWidth\" content=\"600\">\n<meta name=\"WindowHeight\" content=\"400\">"
      "</head><body>ask</body></html>";
  Tfhtm* dialog = Tfhtm::Open(Environment(), "ask", true);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(HtmlDialogs().Current(), dialog);
  // Open runs the page's script events OnInitialization and then OnShowDialog before the form is
  // on screen.
  EXPECT_EQ(scripts_->calls(), (std::vector<std::string>{"ask.zvx:OnInitialization()", "ask.zvx:OnShowDialog()"}));
  // The served copy has its LF turned into CRLF and a final CRLF added.
  EXPECT_EQ(HtmlDialogs().DialogPageSnapshot(),
            "<html><head><meta name=\"WindowWidth\" content=\"600\">\r\n<meta name=\"WindowHeight\" "
            "content=\"400\"></head><body>ask</body></html>\r\n");
  ui::FakeWindow& form = DialogForm();
  EXPECT_EQ(form.Bounds().width, 600);
  EXPECT_EQ(form.Bounds().height, 400);
  EXPECT_TRUE(dialog->MustOK);
  EXPECT_EQ(std::count(form.calls().begin(), form.calls().end(), "no-caption-buttons"), 0)
      << "the flag waits for the next page";
  EXPECT_FALSE(form.IsVisible()) << "shown from the loop, 30 ms later";

  std::vector<std::string> seen_at_close;
  // Inside the loop, the browser has been sent the fixed dialog URL and OnDisplayContents has run
  // with the page name.
  ShowAndRun(*dialog, [&] {
    engine::FakeBrowser& browser = *engine_.last_browser();
    EXPECT_EQ(browser.calls().back(), "load tzv://kestrune.invalid/zvintsys/dlg.htm");
    EXPECT_EQ(scripts_->calls().back(), "ask.zvx:OnDisplayContents(ask)");
    EXPECT_TRUE(dialog->IsShowing());
    HtmlDialogs().CloseCurrent();
  });
  EXPECT_EQ(HtmlDialogs().Current(), nullptr);
  EXPECT_FALSE(HtmlDialogs().DialogPageSnapshot().has_value());
  EXPECT_TRUE(engine_.browsers().empty());
  ASSERT_FALSE(app_.gone_window_calls().empty()) << "the dialog frees itself";
  const auto& calls = app_.gone_window_calls().back();
  // Both steps are looked up in the calls recorded for the freed window; the iterator comparison
  // checks their order.
  auto freed = std::find(calls.begin(), calls.end(), "free-host");
  auto closed = std::find(calls.begin(), calls.end(), "close-query yes");
  ASSERT_NE(freed, calls.end());
  ASSERT_NE(closed, calls.end());
  EXPECT_LT(freed, closed) << "the browser's window goes before the dialog's";
  // One script release was recorded, and with false.
  EXPECT_EQ(scripts_->releases(), std::vector<bool>{false});
}

TEST_F(HtmlDialogTest, TheWindowsCloseButtonAndThePagesOwnCloseEndTheDialog) {
  engine_.Start({});
  entries_["tzvint/dir/a.htm"] = "<p>a</p>";
  // Both ways of closing must end with no dialog open and no browser left.
  for (bool by_page : {false, true}) {
    SCOPED_TRACE(by_page ? "page" : "close button");
    Tfhtm* dialog = Tfhtm::Open(Environment(), "a", false);
    ASSERT_NE(dialog, nullptr);
    ShowAndRun(*dialog, [&] {
      if (by_page) {
        engine_.last_browser()->Close(false);  // the page's window.close()
      } else {
        // UserClose refuses while the browser exists; the close carries on as work queued for
        // later.
        EXPECT_FALSE(DialogForm().UserClose()) << "the browser must go first";
      }
    });
    // Runs the close steps queued during the loop; only after them is the stack empty and the
    // browser gone.
    app_.ProcessPendingWork();
    EXPECT_EQ(HtmlDialogs().Depth(), 0u);
    EXPECT_TRUE(engine_.browsers().empty());
  }
}

// A missing page leaves DlgName unchanged. The second page keeps the first page's script
// (first.zvx), and its controlctxmenu meta sets EnableCtx. It also adds exactly one
// no-caption-buttons call, which the first page's Open never made.
TEST_F(HtmlDialogTest, ReplacingThePageKeepsTheScriptAndAppliesTheSystemMenuFlag) {
  engine_.Start({});
  entries_["tzvint/dir/first.htm"] = "<p>1</p>";
  entries_["tzvint/dir/second.htm"] = "<head><meta name=controlctxmenu content=1></head><p>2</p>";
  Tfhtm* dialog = Tfhtm::Open(Environment(), "first", true);
  ASSERT_NE(dialog, nullptr);
  ShowAndRun(*dialog, [&] {
    dialog->ReplaceContents("missing");  // nothing changes
    EXPECT_EQ(dialog->DlgName, "first");
    dialog->ReplaceContents("second");
    EXPECT_EQ(dialog->DlgName, "second");
    EXPECT_TRUE(dialog->EnableCtx);
    EXPECT_EQ(scripts_->calls().back(), "first.zvx:OnDisplayContents(second)");
    EXPECT_EQ(HtmlDialogs().DialogPageSnapshot(), "<head><meta name=controlctxmenu content=1></head><p>2</p>\r\n");
    EXPECT_EQ(std::count(DialogForm().calls().begin(), DialogForm().calls().end(), "no-caption-buttons"), 1);
    HtmlDialogs().CloseCurrent();
  });
}

TEST_F(HtmlDialogTest, OnlyADialogOnScreenIsBroughtBackAndAClosedOneIsFreed) {
  engine_.Start({});
  EXPECT_FALSE(ActivateCurrentHtmlDialog()) << "no dialog";
  entries_["tzvint/dir/a.htm"] = "<p>a</p>";
  Tfhtm* dialog = Tfhtm::Open(Environment(), "a", false);
  ASSERT_NE(dialog, nullptr);
  ui::FakeWindow& form = DialogForm();
  // Before its show delay the form is hidden, so there is nothing to bring back.
  EXPECT_FALSE(ActivateCurrentHtmlDialog()) << "not on screen before its show delay";
  EXPECT_FALSE(form.IsVisible());
  const size_t windows_open = app_.windows().size();
  ShowAndRun(*dialog, [&] {
    // Hiding the form here stands for a dialog that still exists but is off screen.
    form.Hide();  // as the window manager hides it with a minimized owner
    const size_t before = form.calls().size();
    EXPECT_TRUE(ActivateCurrentHtmlDialog());
    EXPECT_TRUE(form.IsVisible());
    // Only the calls made after the hide are compared: bringing the dialog back shows it and then
    // raises it.
    EXPECT_EQ(std::vector<std::string>(form.calls().begin() + static_cast<long>(before), form.calls().end()),
              (std::vector<std::string>{"show", "front"}));
    HtmlDialogs().CloseCurrent();
  });
  app_.ProcessPendingWork();
  EXPECT_FALSE(ActivateCurrentHtmlDialog()) << "closed";
  // Freeing the closed dialog removes its window from the application's list.
  EXPECT_EQ(app_.windows().size(), windows_open - 1) << "the closed dialog has been freed with its window";
}

TEST(HtmlDialogStackTest, ClosingTheInnerDialogMakesTheOuterCurrentAgain) {
  HtmlDialogStack stack;
  // These addresses are never dereferenced: the stack only stores and compares the pointers.
  auto* outer = reinterpret_cast<Tfhtm*>(0x10);
  auto* inner = reinterpret_cast<Tfhtm*>(0x20);
  stack.Push(outer, "outer page");
  stack.Push(inner, "inner page");
  EXPECT_EQ(stack.Current(), inner);
  EXPECT_EQ(stack.DialogPageSnapshot(), "inner page");
  stack.Remove(inner);
  EXPECT_EQ(stack.Current(), outer);
  EXPECT_EQ(stack.DialogPageSnapshot(), "outer page");
  stack.Remove(outer);
  EXPECT_EQ(stack.Current(), nullptr);
}

TEST(HtmlDialogStackTest, PageTextIsServedWithCrLfAndUtf16Becomes8) {
  EXPECT_EQ(DialogPageText("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd\r\n");
  // UTF-16 little-endian with its FF FE byte-order mark; the result is UTF-8 with the EF BB BF
  // mark, é becomes C3 A9, and a final CRLF is added.
  const std::string utf16("\xFF\xFE<\0p\0>\0\xE9\0", 10);
  EXPECT_EQ(DialogPageText(utf16), "\xEF\xBB\xBF<p>\xC3\xA9\r\n");
}

}  // namespace
}  // namespace kestrune::testing
