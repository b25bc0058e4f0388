// The main window's closing order on the fake engine and UI, with the virtual clock: the
// script's refusal, popups first, the browser's delayed close, the bounded wait, the tray and
// the end of the session.
#include <algorithm>

#include "windows/main_window_fixture.h"

namespace kestrune::testing {
namespace {

class MainWindowCloseTest : public MainWindowTest {
 protected:
  engine::FakeBrowser& Ready() {
    Create();
    engine::FakeBrowser& browser = ShowWithBrowser();
    BrowserCreated(browser);
    return browser;
  }
  int Count(const std::string& call) {
    int n = 0;
    for (const std::string& made : scripts_->calls()) n += made == call;
    return n;
  }
  bool Hidden() {
    for (auto it = form().calls().rbegin(); it != form().calls().rend(); ++it) {
      if (*it == "hide") return true;
      if (*it == "show") return false;
    }
    return false;
  }
};

// A closed window ends the application's loop, so each case runs on a fixture of its own.
struct ScriptCase {
  const char* name;
  std::optional<std::string> answer;  // nothing: the event is not defined
  bool fails;
  bool closes;
};

class CloseQueryTest : public MainWindowCloseTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(CloseQueryTest, TheScriptDecidesOnceAndTheWindowWaitsForTheBrowser) {
  const ScriptCase& c = GetParam();
  if (c.answer) scripts_->SetResult("user:OnWindowCloseQuery", *c.answer);
  if (c.fails) scripts_->FailOn("user:OnWindowCloseQuery", "boom");
  engine::FakeBrowser& browser = Ready();
  EXPECT_FALSE(form().UserClose()) << "never at once: the browser closes first";
  if (!c.closes) {
    app_.ProcessPendingWork();
    EXPECT_FALSE(window_->IsClosed());
    EXPECT_FALSE(Hidden());
    EXPECT_EQ(std::count(browser.calls().begin(), browser.calls().end(), "close"), 0)
        << "the browser was not asked to close";
    return;
  }
  EXPECT_EQ(browser.calls().back(), "close");
  EXPECT_TRUE(Hidden()) << "hidden once the engine agreed to close the browser";
  app_.ProcessPendingWork();
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_EQ(Count("user:OnWindowCloseQuery(main)"), 1);
  EXPECT_TRUE(engine_.browsers().empty());
  // The closing events come after the browser has gone, user before main.
  const auto& calls = scripts_->calls();
  auto on_close = std::find(calls.begin(), calls.end(), "user:OnCloseWindow(main)");
  auto close = std::find(calls.begin(), calls.end(), "main:CloseWindow(main)");
  ASSERT_NE(on_close, calls.end());
  EXPECT_LT(on_close, close);
  EXPECT_EQ(log_.back(), "closed");
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseQueryTest,
                         ::testing::Values(ScriptCase{"undefined", std::nullopt, false, true},
                                           ScriptCase{"agrees", "True", false, true},
                                           ScriptCase{"refuses", "False", false, false},
                                           ScriptCase{"raises", std::nullopt, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowCloseTest, PopupsCloseOnlyAfterTheScriptAgreedAndTheScriptIsAskedOnce) {
  scripts_->SetResult("user:OnWindowCloseQuery", "False");
  Ready();
  int popups = 2;
  int close_requests = 0;
  window_->SetChildForms({[&] { return popups; }, [&] { ++close_requests; }});
  EXPECT_FALSE(form().UserClose());
  EXPECT_EQ(close_requests, 0) << "a refused close leaves the popups open";

  scripts_->SetResult("user:OnWindowCloseQuery", "True");
  EXPECT_FALSE(form().UserClose());
  EXPECT_EQ(close_requests, 1);
  EXPECT_FALSE(Hidden());
  popups = 0;  // both have gone; the last one closes the main window again
  form().UserClose();
  app_.ProcessPendingWork();
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_EQ(Count("user:OnWindowCloseQuery(main)"), 2) << "once refused, then once for the whole close";
}

TEST_F(MainWindowCloseTest, ABrowserNeverReportedGoneIsGivenUpAfterABoundedWait) {
  engine_.set_hang_on_host_free(true);
  Ready();
  form().UserClose();
  app_.ProcessPendingWork();
  EXPECT_EQ(form().BrowserHost(), nullptr) << "the host area is freed before the browser is gone";
  EXPECT_FALSE(window_->IsClosed());
  app_.AdvanceTime(Tfview::kBrowserCloseWaitMs - 1);
  EXPECT_FALSE(window_->IsClosed());
  app_.AdvanceTime(1);
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_TRUE(app_.IsTerminating());
}

struct TrayCase {
  const char* name;
  bool icon_shown;
  bool end_session;
  bool closes;
};

class TrayCloseTest : public MainWindowCloseTest, public ::testing::WithParamInterface<TrayCase> {};

TEST_P(TrayCloseTest, TheTrayHidesOnlyWhenAnIconIsShownAndTheSessionEndForcesTheClose) {
  const TrayCase& c = GetParam();
  scripts_->SetResult("user:OnWindowCloseQuery", c.icon_shown ? "False" : "True");
  // Kept alive past the host's end, so its calls can be read after the close began.
  engine_.set_hang_on_host_free(c.end_session);
  engine::FakeBrowser& browser = Ready();
  window_->spTrayIcon1().enabled = true;
  window_->spTrayIcon1().tag = 1;
  window_->spTrayIcon1().shown = c.icon_shown;
  if (c.end_session) {
    window_->QueryEndSession();
    window_->EndSession();
  } else {
    form().UserClose();
  }
  app_.ProcessPendingWork();
  if (c.end_session) {
    EXPECT_EQ(std::count(browser.calls().begin(), browser.calls().end(), "close force"), 1)
        << "a forced close skips the page's leave question";
    app_.AdvanceTime(Tfview::kBrowserCloseWaitMs);
    EXPECT_EQ(Count("user:OnWindowCloseQuery(main)"), 0);
  }
  EXPECT_EQ(window_->IsClosed(), c.closes);
  if (!c.closes) {
    EXPECT_TRUE(Hidden());
    EXPECT_FALSE(form().IsClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrayCloseTest,
                         ::testing::Values(TrayCase{"ToTheTray", true, false, false},
                                           TrayCase{"NoTrayClosesInsteadOfHidingForGood", false, false, true},
                                           TrayCase{"SessionEndNeitherTrayNorScript", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session end called off after its query: the next close is the person's again (the script
// is asked and may refuse), but a mark set before the query (the exit action) stays.
TEST_F(MainWindowCloseTest, ACalledOffSessionEndTakesBackOnlyTheQuerysMark) {
  scripts_->SetResult("user:OnWindowCloseQuery", "False");
  Ready();
  window_->QueryEndSession();
  EXPECT_TRUE(window_->NeedsToBeClosed());
  window_->CancelEndSession();
  EXPECT_FALSE(window_->NeedsToBeClosed());
  EXPECT_FALSE(form().UserClose());
  app_.ProcessPendingWork();
  EXPECT_EQ(Count("user:OnWindowCloseQuery(main)"), 1);
  EXPECT_FALSE(window_->IsClosed()) << "the script kept the window";

  window_->SetNeedsToBeClosed(true);
  window_->QueryEndSession();
  window_->CancelEndSession();
  EXPECT_TRUE(window_->NeedsToBeClosed());
}

}  // namespace
}  // namespace kestrune::testing
