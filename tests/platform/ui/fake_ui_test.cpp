// The main-thread machinery (queue, waits, message ports) and the fake's timers and windows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "support/platform/ui/fake_ui.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;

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

TEST(WorkQueueTest, KeepsEachThreadsOrderAndSurvivesAThrowingTask) {
  WorkQueue queue;
  std::vector<int> seen;
  std::mutex seen_mutex;
  std::vector<std::thread> posters;
  for (int thread = 0; thread < 4; ++thread) {
    posters.emplace_back([&, thread] {
      for (int i = 0; i < 200; ++i) {
        queue.Post([&, thread, i] {
          std::lock_guard lock(seen_mutex);
          seen.push_back(thread * 1000 + i);
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  queue.RunPending();
  ASSERT_EQ(seen.size(), 800u);
  std::vector<int> last(4, -1);
  for (int value : seen) {
    EXPECT_GT(value % 1000, last[value / 1000]) << "thread " << value / 1000 << " out of order";
    last[value / 1000] = value % 1000;
  }

  std::vector<int> order;
  queue.Post([&] { order.push_back(1); });
  queue.Post([] { throw Error("boom"); });
  queue.Post([&] { order.push_back(3); });
  EXPECT_THROW(queue.RunPending(), Error);
  queue.Post([&] { order.push_back(4); });
  queue.RunPending();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4})) << "the task after the failing one must still run first";
}

TEST(ApplicationTest, CallOnMainAndWaitRunsOnTheMainThreadAndPassesErrorsBack) {
  FakeApplication app;
  std::atomic<bool> worker_done{false};
  std::thread::id ran_on;
  std::string error_seen;
  std::thread worker([&] {
    app.CallOnMainAndWait([&] { ran_on = std::this_thread::get_id(); });
    try {
      app.CallOnMainAndWait([] { throw Error("refused"); });
    } catch (const Error& error) {
      error_seen = error.what();
    }
    worker_done = true;
  });
  EXPECT_TRUE(app.RunUntil([&] { return worker_done.load(); }, 10s));
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(error_seen, "refused");

  bool inline_ran = false;
  app.CallOnMainAndWait([&] { inline_ran = true; });
  EXPECT_TRUE(inline_ran) << "on the main thread the work runs at once";
}

TEST(ApplicationTest, WorkDroppedByAnEndingLoopWakesTheWaiterWithAnError) {
  auto app = std::make_unique<FakeApplication>();
  std::atomic<bool> posted{false};
  std::string error_seen;
  std::thread worker([&] {
    try {
      app->Post([&] { posted = true; });
      app->CallOnMainAndWait([] {});
    } catch (const Error& error) {
      error_seen = error.what();
    }
  });
  while (app->pending_work() < 2) std::this_thread::sleep_for(1ms);
  app.reset();
  worker.join();
  EXPECT_FALSE(posted.load());
  EXPECT_FALSE(error_seen.empty());
}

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
  poster.join();
  window->PostMessage(kMsgShowPendingJsDialog);
  EXPECT_TRUE(events.messages.empty()) << "posted messages wait for the loop";
  app.ProcessPendingWork();
  EXPECT_EQ(events.messages, (std::vector<uint32_t>{kMsgBrowserCreated, kMsgShowPreparedChildForm, kMsgShowPendingJsDialog}));

  events.messages.clear();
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
  EXPECT_TRUE(window->Close()) << "closing a closed window asks nothing";
  EXPECT_EQ(events.close_queries, 2);
}

TEST(FakeTimerTest, FiresInTimeOrderOnTheVirtualClock) {
  FakeApplication app;
  std::vector<std::string> ticks;
  std::unique_ptr<Timer> show = app.CreateTimer(20, [&] { ticks.push_back("show@" + std::to_string(app.now_ms())); });
  std::unique_ptr<Timer> retry;
  retry = app.CreateTimer(300, [&] {
    ticks.push_back("retry@" + std::to_string(app.now_ms()));
    if (app.now_ms() >= 900) retry->Stop();
  });
  show->Start();
  retry->Start();
  app.AdvanceTime(19);
  EXPECT_TRUE(ticks.empty());
  app.AdvanceTime(1);
  EXPECT_EQ(ticks, std::vector<std::string>{"show@20"});
  show->Stop();
  app.AdvanceTime(2000);
  EXPECT_EQ(ticks, (std::vector<std::string>{"show@20", "retry@300", "retry@600", "retry@900"}));
  EXPECT_FALSE(retry->IsRunning());
}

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
  app.QueueMessageBoxAnswer(MessageResult::kNo);
  EXPECT_EQ(app.ShowMessageBox({"Really?", "Shell", MessageKind::kQuestion, MessageButtons::kYesNo}), MessageResult::kNo);
  EXPECT_EQ(app.ShowMessageBox({"Again?", "Shell", MessageKind::kQuestion, MessageButtons::kYesNo}), MessageResult::kYes);
  ASSERT_EQ(app.message_boxes().size(), 2u);
  EXPECT_EQ(app.message_boxes()[0].text, "Really?");
}

}  // namespace
}  // namespace kestrune::ui
