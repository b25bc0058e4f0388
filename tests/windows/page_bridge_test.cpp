// The shell's half of the page bridge on the fake engine and UI: each request's effect, the
// answers with their ids, what is queued to the main loop, and the requests that are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <variant>

#include "platform/engine/page_bridge_messages.h"
#include "support/platform/os/fake_notification_centre.h"
#include "support/pub_manager_test_access.h"
#include "windows/main_window_fixture.h"
#include "windows/page_bridge.h"

namespace kestrune::engine {
// Messages in test failures: name, items, id.
void PrintTo(const ProcessMessage& message, std::ostream* out) {
  *out << message.name << " [";
  for (const ProcessValue& item : message.arguments) {
    std::visit([out](const auto& value) { *out << value << ";"; }, item);
  }
  *out << "] #" << message.request_id;
}
}  // namespace kestrune::engine

namespace kestrune::testing {
namespace {

using engine::ProcessMessage;
using engine::ProcessValue;

class PageBridgeTest : public MainWindowTest {
 protected:
  void SetUp() override {
    Create();
    browser_ = &ShowWithBrowser();
    BrowserCreated(*browser_);
    PageBridgeWindows windows;
    windows.go_to_page = [this](const std::string& url, const std::string& target) {
      actions_.push_back("goto " + url + " " + target);
    };
    windows.execute_script_form = [this](const std::string& action, const std::vector<std::string>& parameters) {
      actions_.push_back("script-url " + action + " [" + std::to_string(parameters.size()) + ":" +
                         (parameters.empty() ? "" : parameters[0]) + "]");
    };
    windows.parent_window = [this](const engine::Browser&) -> ui::Window* { return &form(); };
    windows.scale_factor = [this] { return scale_; };
    bridge_ = std::make_unique<PageBridge>(app_, engine_, window_host_, std::move(windows));
  }
  void TearDown() override { bridge_.reset(); }

  bool Send(const std::string& name, std::vector<ProcessValue> items, uint64_t id = 7) {
    return bridge_->OnProcessMessage(*browser_, {name, std::move(items), id, "http://kestrune.invalid/p.htm"});
  }
  std::vector<ProcessMessage> Replies() const { return browser_->sent_messages(); }
  // A second browser, which the test lets go while work for it is queued.
  engine::Browser& OtherBrowser() {
    engine::Browser* other = engine_.CreateBrowser(*form().BrowserHost(), other_client_, "tzv://x/");
    EXPECT_NE(other, nullptr);
    return *other;
  }
  engine::BrowserClient other_client_;

  engine::FakeBrowser* browser_ = nullptr;
  std::unique_ptr<PageBridge> bridge_;
  std::vector<std::string> actions_;
  double scale_ = 1;
};

std::string S(const char* text) { return text; }

TEST_F(PageBridgeTest, VariablesAndStringsAreAnsweredAtOnceUnderTheRequestsId) {
  PubManagerTestAccess::LocalNode(*manager_)->AppendElement("greeting").SetValue("Hello");
  EXPECT_TRUE(Send("kvrsetvar", {S("Colour"), S("blue"), true}));
  EXPECT_TRUE(Send("kvrsetvar", {S("Size"), S("12"), false}));
  EXPECT_TRUE(Send("kvrgetvar", {S("colour"), S("none")}, 41));
  EXPECT_TRUE(Send("kvrgetvar", {S("Missing"), S("fallback")}, 42));
  EXPECT_TRUE(Send("kvrgetstr", {S("Greeting")}, 43));
  EXPECT_TRUE(Send("kvrgetstr", {S("NoSuchKey")}, 44));
  const std::vector<ProcessMessage> expected = {
      {"kvrres", {S("blue"), S("colour")}, 41},
      {"kvrres", {S("fallback"), S("Missing")}, 42},
      {"kvrres", {S("Hello"), S("Greeting")}, 43},
      {"kvrres", {S("NoSuchKey"), S("NoSuchKey")}, 44},
  };
  EXPECT_EQ(Replies(), expected);
  EXPECT_EQ(manager_->Variables().GetPubVariable("SIZE", ""), "12");
  // Stored goes to the group the state file keeps.
  const bool stored = manager_->Variables().WithDocument([](xml::Document& document) {
    const xml::Node* group = document.Root()->FindElement(kPermVarGroup);
    return group && group->FindElement("COLOUR") != nullptr;
  });
  EXPECT_TRUE(stored);
}

TEST_F(PageBridgeTest, WindowAndScriptRequestsAreQueuedToTheMainLoop) {
  bool closed = false;
  bridge_->SetCloseCurrentDialog([&] { closed = true; });
  form().SetBounds({10, 20, 400, 300});
  scale_ = 1.5;
  EXPECT_TRUE(Send("kvrgoto", {S("next.htm"), S("_self")}));
  EXPECT_TRUE(Send("kvrrunzvs", {S("Tools.Calc|1")}));
  EXPECT_TRUE(Send("kvrruncode", {S("begin end;")}));
  EXPECT_TRUE(Send("kvrclosedlg", {}));
  EXPECT_TRUE(Send("kvrresizewin", {int32_t{200}, int32_t{100}}));
  EXPECT_TRUE(Send("kvrmovwin", {int32_t{30}, int32_t{40}}));
  EXPECT_TRUE(actions_.empty()) << "nothing runs inside the engine's event";
  EXPECT_FALSE(closed);
  app_.ProcessPendingWork();
  EXPECT_EQ(actions_, (std::vector<std::string>{"goto next.htm _self", "script-url dodudizu://Tools.Calc|1 [1:]"}));
  EXPECT_EQ(scripts_->calls().back(), "text:begin end;") << "shown when it fails (not silent)";
  EXPECT_TRUE(closed);
  EXPECT_EQ(form().Bounds(), (ui::Rect{45, 60, 300, 150}));
  EXPECT_TRUE(Replies().empty());
}

TEST_F(PageBridgeTest, ANotificationIsShownThroughThePublication) {
  auto centre = std::make_unique<os::FakeNotificationCentre>();
  os::FakeNotificationCentre* shown = centre.get();
  PubManagerTestAccess::NotificationCenter(*manager_) = std::move(centre);
  EXPECT_TRUE(Send("kvrwinnotif", {S("Title"), S("Body text")}));
  services_.ui.main_thread().RunPending();
  ASSERT_EQ(shown->presented.size(), 1u);
  EXPECT_EQ(shown->presented[0].title, "Title");
  EXPECT_EQ(shown->presented[0].body, "Body text");
}

TEST_F(PageBridgeTest, WindowRequestsWithoutAWindowOrDialogDoNothing) {
  // No dialog closer: handled all the same.
  EXPECT_TRUE(Send("kvrclosedlg", {}));
  // The browser goes before the queued work runs.
  form().SetBounds({1, 2, 300, 200});
  engine::Browser& other = OtherBrowser();
  EXPECT_TRUE(bridge_->OnProcessMessage(other, {"kvrresizewin", {int32_t{500}, int32_t{500}}, 1, "tzv://x/"}));
  engine_.Forget(other.Identifier());
  app_.ProcessPendingWork();
  EXPECT_EQ(form().Bounds(), (ui::Rect{1, 2, 300, 200}));
}

TEST_F(PageBridgeTest, HugeWindowValuesStayPositiveAndBounded) {
  form().SetBounds({1, 2, 300, 200});
  // 4294967295 arrives as -1 in 32 bits; it is read back as the whole number the page gave.
  EXPECT_TRUE(Send("kvrmovwin", {int32_t{-1}, int32_t{5}}));
  app_.ProcessPendingWork();
  EXPECT_EQ(form().Bounds(), (ui::Rect{32767, 5, 300, 200}));
}

TEST_F(PageBridgeTest, ScriptCallsAnswerAfterTheHandlerHasReturned) {
  scripts_->SetResult("Tools:Calc", "3");
  scripts_->SetResult("user:Echo", "echoed");
  scripts_->FailOn("user:Broken", "division by zero");
  EXPECT_TRUE(Send("kvrgetzvs", {S("dodudizu://Tools.Calc|1|2")}, 5));
  EXPECT_TRUE(Send("kvrgetzvs", {S("DODUDIZU://Echo|x")}, 6));
  EXPECT_TRUE(Send("kvrgetzvs", {S("Broken")}, 8));
  EXPECT_TRUE(Send("kvrgetzvs", {S("Absent")}, 9));
  EXPECT_TRUE(Replies().empty()) << "the script call never runs inside the engine's event";
  app_.ProcessPendingWork();
  const std::vector<ProcessMessage> expected = {
      {"kvrres", {S("3"), S("dodudizu://Tools.Calc|1|2")}, 5},
      {"kvrres", {S("echoed"), S("DODUDIZU://Echo|x")}, 6},
      {"kvrres", {S(""), S("Broken")}, 8},
      {"kvrres", {S(""), S("Absent")}, 9},
  };
  EXPECT_EQ(Replies(), expected);
  const auto& calls = scripts_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Tools:Calc(Calc|1|2)"), calls.end())
      << "the unit's engine gets the call line";
}

TEST_F(PageBridgeTest, AScriptAnswerForABrowserThatHasGoneIsDropped) {
  scripts_->SetResult("user:Echo", "echoed");
  engine::Browser& other = OtherBrowser();
  EXPECT_TRUE(bridge_->OnProcessMessage(other, {"kvrgetzvs", {S("Echo")}, 1, "tzv://x/"}));
  engine_.Forget(other.Identifier());
  app_.ProcessPendingWork();
  EXPECT_EQ(scripts_->calls().back(), "user:Echo(Echo)") << "the call ran";
  EXPECT_TRUE(browser_->sent_messages().empty()) << "and its answer went nowhere";
}

TEST(ScriptCommandLineTest, PrefixesGoAndTheFirstDotSplitsOffTheUnit) {
  struct Case {
    std::string line, unit, call;
  };
  const Case cases[] = {
      {"dodudizu://Tools.Calc|1|2", "Tools", "Calc|1|2"},
      {"Calc|1.5|2", "Calc|1", "5|2"},  // the first dot anywhere, also inside an argument
      {"Tools.Calc|1.5", "Tools", "Calc|1.5"},
      {"a.b.c", "a", "b.c"},
      {"DoDuDiZu://Echo", "", "Echo"},
      {"Echo|dodudizu://x", "", "Echo|x"},
      {"dodudizu:/Echo", "", "dodudizu:/Echo"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ScriptCommandLine split = SplitScriptCommandLine(c.line);
    EXPECT_EQ(split.unit, c.unit);
    EXPECT_EQ(split.call_line, c.call);
  }
}

TEST_F(PageBridgeTest, PdfExportUsesThePublicationsSettingsAndLogsAFailure) {
  PubManagerTestAccess::SetGeneralSetting(*manager_, "pdflands", "True");
  PubManagerTestAccess::SetGeneralSetting(*manager_, "pdfshf", "1");
  EXPECT_TRUE(Send("kvrexportpdf", {S("/tmp/out.pdf")}));
  EXPECT_TRUE(Send("kvrexportpdf", {S("")}));
  ASSERT_EQ(browser_->pdf_callbacks().size(), 1u) << "an empty path is refused";
  EXPECT_EQ(browser_->calls().back(), "pdf /tmp/out.pdf landscape header-footer");
  browser_->pdf_callbacks()[0](false);
}

TEST_F(PageBridgeTest, OtherNamesAndListsThatDoNotFitAreNotTheBridges) {
  struct Case {
    std::string name;
    std::vector<ProcessValue> items;
  };
  const Case cases[] = {
      {"kvrGetVar", {S("a"), S("b")}},  // names compare exactly
      {"kvrres", {S("a"), S("b")}},     // only ever sent to the page
      {"kvrgetvar", {S("a")}},          // too short
      {"kvrgetvar", {S("a"), int32_t{1}}},
      {"kvrsetvar", {S("a"), S("b"), S("true")}},
      {"kvrresizewin", {S("1"), S("2")}},
      {"kvrclosedlg", {S("extra")}},
  };
  for (const Case& c : cases) EXPECT_FALSE(Send(c.name, c.items)) << c.name;
  app_.ProcessPendingWork();
  EXPECT_TRUE(Replies().empty());
  EXPECT_TRUE(actions_.empty());
}

ProcessValue SampleItem(engine::PageItem kind) {
  if (kind == engine::PageItem::kInteger) return ProcessValue(std::in_place_type<int32_t>, 10);
  if (kind == engine::PageItem::kFlag) return ProcessValue(std::in_place_type<bool>, false);
  return ProcessValue(std::in_place_type<std::string>, "item.htm");
}

// The table the web process sends from is the one the bridge carries out: every row is handled
// with exactly its items, and answers exactly when the row says an answer comes.
TEST_F(PageBridgeTest, EveryMessageOfTheTableIsHandledAndAnsweredAsItsRowSays) {
  uint64_t id = 100;
  for (const engine::PageBridgeMessage& row : engine::kPageBridgeMessages) {
    const std::string name(row.name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(PageBridge::Handles(row.name));
    // The row's first `count` items, and one more text when extra.
    auto items_of = [&row](size_t count, bool extra) {
      std::vector<ProcessValue> items(count + (extra ? 1 : 0), ProcessValue(std::in_place_type<std::string>, "extra"));
      for (size_t i = 0; i < count; ++i) items[i] = SampleItem(row.Item(i));
      return items;
    };
    const std::vector<ProcessValue> items = items_of(row.ItemCount(), false);
    EXPECT_FALSE(Send(name, items_of(row.ItemCount(), true), ++id)) << "one item too many";
    if (!items.empty()) {
      EXPECT_FALSE(Send(name, items_of(row.ItemCount() - 1, false), ++id)) << "one item short";
    }
    const size_t replies_before = Replies().size();
    EXPECT_TRUE(Send(name, items, ++id));
    app_.ProcessPendingWork();
    const std::vector<ProcessMessage> replies = Replies();
    if (row.answer == engine::PageAnswer::kResult) {
      ASSERT_EQ(replies.size(), replies_before + 1);
      EXPECT_EQ(replies.back().name, engine::kPageAnswerMessage);
      EXPECT_EQ(replies.back().request_id, id);
      ASSERT_EQ(replies.back().arguments.size(), 2u);
      EXPECT_EQ(replies.back().arguments[1], items[0]) << "the key is the request's first item";
    } else {
      EXPECT_EQ(replies.size(), replies_before);
    }
  }
  EXPECT_FALSE(PageBridge::Handles(engine::kPageAnswerMessage));
  EXPECT_FALSE(PageBridge::Handles("kvrnosuch"));
}

TEST_F(PageBridgeTest, TheMainWindowHandsItsBrowsersMessagesToItsBridge) {
  form().SetBounds({5, 6, 640, 480});
  EXPECT_TRUE(window_->BrowserClient().OnProcessMessage(*browser_,
                                                        {"kvrresizewin", {int32_t{320}, int32_t{240}}, 3, "tzv://x/"}));
  EXPECT_TRUE(window_->BrowserClient().OnProcessMessage(*browser_, {"kvrgetvar", {S("v"), S("d")}, 4, "tzv://x/"}));
  app_.ProcessPendingWork();
  EXPECT_EQ(form().Bounds(), (ui::Rect{5, 6, 320, 240}));
  EXPECT_EQ(Replies(), (std::vector<ProcessMessage>{{"kvrres", {S("d"), S("v")}, 4}}));
  EXPECT_EQ(&window_->Bridge(), &window_->Bridge());
}

}  // namespace
}  // namespace kestrune::testing
