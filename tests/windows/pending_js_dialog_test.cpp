// The waiting JavaScript dialog on its own: one at a time, released when forgotten, shown only
// from the main thread.
#include "windows/pending_js_dialog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "support/platform/ui/fake_ui.h"

namespace kestrune {
namespace {

// Continue always puts a space after "ok" or "cancel", so an empty input logs "ok ".
struct Answers final : engine::JsDialogCallback {
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  ~Answers() override { log->push_back("released"); }
  void Continue(bool ok, const std::string& input) override { log->push_back((ok ? "ok " : "cancel ") + input); }
};

// No handlers are overridden; the parent only has to be a window.
struct NoEvents final : ui::WindowEvents {};

engine::JsDialogRequest Confirm(const std::string& message) {
  return {engine::JsDialogType::kConfirm, "tzv://kestrune.invalid/a.htm", message, ""};
}

class PendingJsDialogTest : public ::testing::Test {
 protected:
  ui::FakeApplication app_;
  NoEvents events_;
  // Members are initialised in declaration order, so app_ and events_ exist before the parent
  // window is created from them.
  std::unique_ptr<ui::Window> parent_ = app_.CreateWindow(events_, {});
  PendingJsDialog dialog_;
};

TEST_F(PendingJsDialogTest, OneDialogWaitsAtATimeAndTheFirstIsTheOneShown) {
  auto first = std::make_shared<Answers>();
  auto second = std::make_shared<Answers>();
  auto first_log = first->log;
  auto second_log = second->log;
  ASSERT_TRUE(dialog_.Offer(Confirm("first"), std::move(first)));
  // While one dialog waits, Offer returns false and releases the refused callback at once, with no
  // Continue call.
  EXPECT_FALSE(dialog_.Offer(Confirm("second"), std::move(second)));
  EXPECT_EQ(*second_log, std::vector<std::string>{"released"}) << "the refused request gets the default answer";

  app_.QueueMessageBoxAnswer(ui::MessageResult::kYes);
  // Show answers the waiting dialog with the queued box result and releases it, so kYes logs "ok "
  // and then "released".
  EXPECT_TRUE(dialog_.Show(app_, *parent_));
  ASSERT_EQ(app_.message_boxes().size(), 1u);
  EXPECT_EQ(app_.message_boxes()[0].text, "first");
  EXPECT_EQ(*first_log, (std::vector<std::string>{"ok ", "released"}));
  EXPECT_FALSE(dialog_.Pending());
  // Show returns false, and shows nothing, when no dialog is waiting.
  EXPECT_FALSE(dialog_.Show(app_, *parent_)) << "nothing waits any more";
  EXPECT_EQ(app_.message_boxes().size(), 1u);
}

TEST_F(PendingJsDialogTest, ClearingReleasesTheWaitingCallbackAndTakesANewRequest) {
  auto waiting = std::make_shared<Answers>();
  auto log = waiting->log;
  ASSERT_TRUE(dialog_.Offer(Confirm("a"), std::move(waiting)));
  // Clear drops the waiting callback without answering it. After that the slot takes a new offer.
  dialog_.Clear();
  EXPECT_EQ(*log, std::vector<std::string>{"released"});
  EXPECT_FALSE(dialog_.Pending());
  EXPECT_TRUE(dialog_.Offer(Confirm("b"), std::make_shared<Answers>()));
}

TEST_F(PendingJsDialogTest, ShowingOffTheMainThreadFailsAndKeepsTheDialogWaiting) {
  auto waiting = std::make_shared<Answers>();
  auto log = waiting->log;
  ASSERT_TRUE(dialog_.Offer(Confirm("a"), std::move(waiting)));
  bool threw = false;
  // Show is called from a second thread. It must throw Error and leave the dialog, the boxes and
  // the log untouched. The join comes before threw is read.
  std::thread([&] {
    try {
      dialog_.Show(app_, *parent_);
    } catch (const Error&) {
      threw = true;
    }
  }).join();
  EXPECT_TRUE(threw);
  EXPECT_TRUE(dialog_.Pending());
  EXPECT_TRUE(app_.message_boxes().empty());
  EXPECT_TRUE(log->empty()) << "the page still waits for its answer";
}

}  // namespace
}  // namespace kestrune
