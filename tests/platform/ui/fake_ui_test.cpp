// The fake application: its main thread, message ports, timers and windows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "support/platform/ui/fake_ui.h"
#include "support/wait_until.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;

// Counts close queries and closes, and records each message id in arrival order. OnCloseQuery
// answers with allow_close, so a test can refuse a close.
struct RecordingEvents : WindowEvents {
  bool allow_close = true;
  int close_queries = 0;
  int closes = 0;
  std::vector<uint32_t> messages;
  bool OnCloseQuery() override {
    ++close_queries;
    return allow_close;
  }
  void OnClose() override { ++closes; }
  void OnMessage(const Message& message) override { messages.push_back(message.id); }
};

// A worker posts work and then blocks in a main-thread Call. The application is destroyed while
// both are still queued. The ten-minute bound means the test can pass only if the ending loop
// wakes the caller with an error, not by a timeout.
TEST(ApplicationTest, WorkDroppedByAnEndingLoopWakesTheWaiterWithAnError) {
  auto app = std::make_unique<FakeApplication>();
  std::atomic<bool> posted{false};
  std::string error_seen;
  std::thread worker([&] {
    try {
      app->Post([&] { posted = true; });
      app->main_thread().Call([] {}, {.bound = std::chrono::minutes(10)});
    } catch (const Error& error) {
      error_seen = error.what();
    }
  });
  // Two pending items are the Post and the Call. Waiting for both keeps the reset from racing
  // ahead of the worker's calls.
  EXPECT_TRUE(testing::WaitUntil([&] { return app->pending_work() == 2; }));
  app.reset();
  worker.join();
  // Dropped work is never run, even while the application shuts down.
  EXPECT_FALSE(posted.load());
  EXPECT_NE(error_seen.find("the main loop is closing"), std::string::npos) << error_seen;
}

// A throwing task is caught and its message stored in errors(), and the queue carries on with the
// next task.
TEST(ApplicationTest, ErrorsOfPostedWorkAreReportedAndLaterWorkRuns) {
  FakeApplication app;
  bool later = false;
  app.Post([] { throw Error("page failed"); });
  app.Post([&] { later = true; });
  app.ProcessPendingWork();
  EXPECT_TRUE(later);
  EXPECT_EQ(app.errors(), std::vector<std::string>{"page failed"});
}

TEST(MessagePortTest, DeliversInOrderOnTheMainThreadAndNothingAfterTheWindowIsGone) {
  FakeApplication app;
  RecordingEvents events;
  auto window = app.CreateWindow(events, {});
  auto port = window->Port();
  std::thread poster([&] {
    port->Post(kMsgBrowserCreated);
    port->Post(kMsgShowPreparedChildForm);
  });
  // Joining first queues both port messages before the window's own message, which fixes the order
  // checked below.
  poster.join();
  window->PostMessage(kMsgShowPendingJsDialog);
  // Post only queues; nothing reaches OnMessage until ProcessPendingWork runs on this thread.
  EXPECT_TRUE(events.messages.empty()) << "posted messages wait for the loop";
  app.ProcessPendingWork();
  EXPECT_EQ(events.messages,
            (std::vector<uint32_t>{kMsgBrowserCreated, kMsgShowPreparedChildForm, kMsgShowPendingJsDialog}));

  events.messages.clear();
  // Post returns true while the window exists. After the window is freed, the queued message is
  // discarded and later posts return false.
  EXPECT_TRUE(port->Post(kMsgFreeWindowParent));  // queued while the window still exists
  window.reset();
  app.ProcessPendingWork();
  EXPECT_TRUE(events.messages.empty()) << "a message queued for a freed window is dropped";
  EXPECT_FALSE(port->Post(kMsgChildFormDestroyed));
}

TEST(FakeWindowTest, CloseAsksFirstAndClosesOnlyWhenAllowed) {
  FakeApplication app;
  RecordingEvents events;
  auto window = app.CreateWindow(events, {});
  window->Show();
  events.allow_close = false;
  EXPECT_FALSE(window->Close());
  EXPECT_TRUE(window->IsVisible());
  EXPECT_EQ(events.closes, 0);
  events.allow_close = true;
  EXPECT_TRUE(window->Close());
  EXPECT_FALSE(window->IsVisible());
  EXPECT_EQ(events.closes, 1);
  // close_queries ends at 2, one refused and one allowed, because the third Close on a closed
  // window returns true without asking.
  EXPECT_TRUE(window->Close()) << "closing a closed window asks nothing";
  EXPECT_EQ(events.close_queries, 2);
}

TEST(FakeTimerTest, FiresInTimeOrderOnTheVirtualClock) {
  FakeApplication app;
  std::vector<std::string> ticks;
  // Callbacks read now_ms(), so each entry shows the virtual time at which it fired.
  std::unique_ptr<Timer> show = app.CreateTimer(20, [&] { ticks.push_back("show@" + std::to_string(app.now_ms())); });
  std::unique_ptr<Timer> retry;
  retry = app.CreateTimer(300, [&] {
    ticks.push_back("retry@" + std::to_string(app.now_ms()));
    // Stopping from inside its own tick means retry fires at 300, 600 and 900 and not again, even
    // though time runs on to 2020.
    if (app.now_ms() >= 900) retry->Stop();
  });
  show->Start();
  retry->Start();
  app.AdvanceTime(19);
  EXPECT_TRUE(ticks.empty());
  app.AdvanceTime(1);
  EXPECT_EQ(ticks, std::vector<std::string>{"show@20"});
  // With show stopped here, the later advance adds only retry's ticks.
  show->Stop();
  app.AdvanceTime(2000);
  EXPECT_EQ(ticks, (std::vector<std::string>{"show@20", "retry@300", "retry@600", "retry@900"}));
  EXPECT_FALSE(retry->IsRunning());
}

// SetInterval at 600 restarts the period, so the tick comes at 1600 instead of 1000. The tick then
// destroys its own Timer, and later advances must not touch it.
TEST(FakeTimerTest, ChangingTheIntervalRestartsThePeriodAndATickMayFreeItsTimer) {
  FakeApplication app;
  int ticks = 0;
  std::unique_ptr<Timer> timer;
  timer = app.CreateTimer(1000, [&] {
    ++ticks;
    timer.reset();
  });
  timer->Start();
  app.AdvanceTime(600);
  // The value is unchanged, 1000, yet the period still restarts from now.
  timer->SetInterval(1000);
  app.AdvanceTime(900);
  EXPECT_EQ(ticks, 0) << "the new period starts at the change";
  app.AdvanceTime(100);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(timer, nullptr);
  app.AdvanceTime(5000);
  EXPECT_EQ(ticks, 1);
}

TEST(FakeApplicationTest, MessageBoxesAreRecordedAndAnsweredAsQueued) {
  FakeApplication app;
  // Queued answers are used first. The second box has none queued and receives kYes, as the test
  // expects.
  app.QueueMessageBoxAnswer(MessageResult::kNo);
  EXPECT_EQ(app.ShowMessageBox({"Really?", "Shell", MessageKind::kQuestion, MessageButtons::kYesNo}),
            MessageResult::kNo);
  EXPECT_EQ(app.ShowMessageBox({"Again?", "Shell", MessageKind::kQuestion, MessageButtons::kYesNo}),
            MessageResult::kYes);
  // Every box is recorded in call order, whatever answer it got.
  ASSERT_EQ(app.message_boxes().size(), 2u);
  EXPECT_EQ(app.message_boxes()[0].text, "Really?");
}

}  // namespace
}  // namespace kestrune::ui
