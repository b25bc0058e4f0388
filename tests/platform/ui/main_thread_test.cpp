// The main thread's queue and bounded calls: order, waiting from other threads, the waiting
// main thread serving work, the bound, abandoned calls, closing, and the thread check.
#include "platform/ui/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "support/wait_until.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass in a test that expects an answer.
const CallLimits kPatient{.bound = std::chrono::minutes(10)};

// The error a call threw, empty when it returned.
template <typename Work>
std::string ErrorOf(MainThread& main_thread, Work work, const CallLimits& limits) {
  // The result is discarded, so one helper serves work of any return type; only Error is caught,
  // so any other exception leaves the test.
  try {
    main_thread.Call(std::move(work), limits);
  } catch (const Error& error) {
    return error.what();
  }
  return {};
}

TEST(MainThreadTest, KeepsEachThreadsOrderAndATaskErrorLeavesTheRestQueued) {
  MainThread main_thread;
  std::vector<int> seen;
  std::mutex seen_mutex;
  std::vector<std::thread> posters;
  // Four threads post 200 tasks each at once; each task records thread * 1000 + i, so value / 1000
  // is the poster and value % 1000 its position, e.g. 2005 is thread 2's sixth task.
  for (int thread = 0; thread < 4; ++thread) {
    posters.emplace_back([&, thread] {
      for (int i = 0; i < 200; ++i) {
        main_thread.Post([&, thread, i] {
          std::lock_guard lock(seen_mutex);
          seen.push_back(thread * 1000 + i);
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  // Every poster has joined, so all 800 tasks are queued before this single turn, and it runs each
  // of them.
  EXPECT_EQ(main_thread.RunPending(), 800u);
  ASSERT_EQ(seen.size(), 800u);
  std::vector<int> last(4, -1);
  for (int value : seen) {
    // Posters may interleave freely, but within one poster the positions must rise.
    EXPECT_GT(value % 1000, last[value / 1000]) << "thread " << value / 1000 << " out of order";
    last[value / 1000] = value % 1000;
  }

  std::vector<int> order;
  main_thread.Post([&] { order.push_back(1); });
  main_thread.Post([] { throw Error("boom"); });
  main_thread.Post([&] { order.push_back(3); });
  // The throw leaves RunPending at once, so task 3 stays queued, which pending() reports as 1.
  EXPECT_THROW(main_thread.RunPending(), Error);
  EXPECT_EQ(main_thread.pending(), 1u);
  main_thread.Post([&] { order.push_back(4); });
  main_thread.RunPending();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4})) << "the task after the failing one must still run first";
}

TEST(MainThreadTest, WorkLeftForTheNextTurnWakesTheLoop) {
  std::atomic<int> wakes{0};
  // The constructor's function is the wake-up the queue calls; counting its calls shows when a
  // loop would be woken.
  MainThread main_thread([&] { ++wakes; });
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    main_thread.Post(again);
  };
  main_thread.Post(again);
  EXPECT_EQ(wakes, 1) << "a post to an empty queue wakes the loop";
  main_thread.Post([] {});
  EXPECT_EQ(wakes, 1);
  // The re-post went to a queue that still held the second task, so it woke nobody; the loop is
  // woken for it when the turn ends, or it would wait for an unrelated post.
  EXPECT_EQ(main_thread.RunPending(), 2u);
  // In that turn again ran and re-posted, the empty task ran, and the end of the turn found the
  // re-post waiting, hence the second wake.
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(main_thread.pending(), 1u);
  EXPECT_EQ(main_thread.RunPending(), 1u) << "a task that re-posts itself waits for the next turn";
  EXPECT_EQ(runs, 2);
}

TEST(MainThreadTest, CallsFromOtherThreadsRunOnTheMainThreadAndPassResultsAndErrorsBack) {
  MainThread main_thread;
  std::atomic<bool> finished{false};
  int result = 0;
  std::thread::id ran_on;
  std::string error;
  // Call blocks this worker until the main thread, serving below, runs the work; the value comes
  // back as Call's result, and an Error thrown by the work is thrown again here with its message.
  std::thread worker([&] {
    result = main_thread.Call(
        [&ran_on] {
          ran_on = std::this_thread::get_id();
          return 42;
        },
        kPatient);
    error = ErrorOf(
        main_thread, []() -> int { throw Error("inside"); }, kPatient);
    finished = true;
  });
  // ServeUntil runs queued work on this thread until finished turns true or a minute passes.
  EXPECT_TRUE(main_thread.ServeUntil([&] { return finished.load(); }, 1min));
  worker.join();
  EXPECT_EQ(result, 42);
  // The work ran on the thread that constructed main_thread, not on the worker that called.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(error, "inside");

  // On the main thread the work runs at once, even with no time at all to wait.
  EXPECT_EQ(main_thread.Call([] { return 5; }, {.bound = 0ms}), 5);
  EXPECT_EQ(main_thread.pending(), 0u);
}

TEST(MainThreadTest, TheWaitingMainThreadServesWorkThatPostsAndWaitsItself) {
  MainThread main_thread;
  std::vector<std::string> order;  // main thread only
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    // The outer call runs inside the main thread's ServeUntil below; the work then serves the
    // queue again from within itself, and its inner Call comes from the main thread, so the layers
    // nest without blocking.
    const std::string answer = main_thread.Call(
        [&] {
          order.push_back("call");
          // The work waits for work posted after it; a call from here runs at once.
          bool inner_ran = false;
          main_thread.Post([&] { inner_ran = true; });
          EXPECT_TRUE(main_thread.ServeUntil([&] { return inner_ran; }, 1min));
          return main_thread.Call([] { return std::string("nested"); }, {.bound = 0ms});
        },
        kPatient);
    EXPECT_EQ(answer, "nested");
    finished = true;
  });
  EXPECT_TRUE(main_thread.ServeUntil([&] { return finished.load(); }, 1min));
  worker.join();

  // A task that waits serves those queued behind it in their order, before later ones.
  main_thread.Post([&] {
    order.push_back("a");
    main_thread.Post([&] { order.push_back("d"); });
    main_thread.ServeUntil([&] { return order.back() == "d"; }, 1min);
  });
  main_thread.Post([&] { order.push_back("b"); });
  main_thread.Post([&] { order.push_back("c"); });
  main_thread.RunPending();
  // Trace: a runs and posts d behind b and c; its ServeUntil runs b, c and then d, after which d
  // is last and it returns.
  EXPECT_EQ(order, (std::vector<std::string>{"call", "a", "b", "c", "d"}));
}

TEST(MainThreadTest, ACallNotStartedWithinTheBoundOrGivenUpNeverRuns) {
  struct Case {
    const char* name;
    CallLimits limits;
    const char* error;
  };
  // The second case's give_up reads stop, so the test can withdraw that call after it is queued.
  std::atomic<bool> stop{false};
  const Case cases[] = {
      {"bound", {.bound = 20ms, .what = "Lookup"}, "Lookup was dropped: the main thread did not answer in time"},
      {"given up",
       {.bound = std::chrono::minutes(10),
        .give_up = [&] { return stop.load(); },
        .what = "Script call",
        .give_up_reason = "the publication is closing"},
       "Script call was dropped: the publication is closing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MainThread main_thread;
    bool ran = false;
    std::string error;
    std::thread worker([&] {
      error = ErrorOf(
          main_thread, [&ran] { ran = true; }, c.limits);
    });
    // Nothing serves this queue, so the call stays queued: the first case runs out its 20 ms
    // bound, and the second is given up once stop is set.
    EXPECT_TRUE(testing::WaitUntil([&] { return main_thread.pending() > 0; }));
    stop = true;
    worker.join();
    // Cleared so that any case after this one starts with give_up false.
    stop = false;
    // Only the start of the message is compared, so the error may carry more text after it.
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << error;
    EXPECT_EQ(main_thread.RunPending(), 1u);  // the dropped call is taken off the queue unrun
    EXPECT_FALSE(ran);
  }
}

TEST(MainThreadTest, ACallAbandonedWhileRunningFinishesAndItsResultIsDropped) {
  MainThread main_thread;
  std::atomic<bool> started{false};
  std::atomic<bool> waiter_left{false};
  std::atomic<bool> work_ended{false};
  std::string error;
  std::thread worker([&] {
    error = ErrorOf(main_thread,
                    [&] {
                      started = true;
                      // Runs on until its waiter has given up on it.
                      testing::WaitUntil([&] { return waiter_left.load(); });
                      work_ended = true;
                      return std::string("too late");
                    },
                    {.bound = std::chrono::minutes(10), .give_up = [&] { return started.load(); }});
    waiter_left = true;
  });
  // Serving until the work has ended shows that an abandoned call still runs to its end; its
  // string is dropped and the caller got only the error.
  EXPECT_TRUE(main_thread.ServeUntil([&] { return work_ended.load(); }, 1min));
  worker.join();
  EXPECT_EQ(error, "The call was dropped: its caller gave up");
}

TEST(MainThreadTest, ClosingReleasesWaitersAndNothingPostedLaterRuns) {
  MainThread main_thread;
  std::vector<std::string> errors(3);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < errors.size(); ++i)
    waiters.emplace_back([&, i] {
      errors[i] = ErrorOf(
          main_thread, [] {}, kPatient);
    });
  // All three calls must be queued before Close, so each is released from its wait rather than
  // refused on arrival.
  EXPECT_TRUE(testing::WaitUntil([&] { return main_thread.pending() == errors.size(); }));
  main_thread.Close();
  for (auto& waiter : waiters) waiter.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "The call was dropped: the main loop is closing");

  bool ran = false;
  // After Close, Post drops its task without an error and Call throws at once; neither work runs.
  main_thread.Post([&] { ran = true; });
  std::string late;
  std::thread([&] {
    late = ErrorOf(
        main_thread, [&] { ran = true; }, kPatient);
  }).join();
  EXPECT_EQ(main_thread.RunPending(), 0u);
  EXPECT_FALSE(ran);
  EXPECT_EQ(late, "The call was dropped: the main loop is closing");
  EXPECT_TRUE(main_thread.IsClosed());
}

TEST(MainThreadTest, ClosingReleasesTheWaiterOfARunningCall) {
  MainThread main_thread;
  std::atomic<bool> released{false};
  std::string error;
  std::thread worker([&] {
    error = ErrorOf(
        main_thread,
        [&] {
          // Close comes from the running work itself, on the main thread; released is set only
          // after the worker's Call returns, so the work waits here until closing releases the
          // waiter of a call that is already running.
          main_thread.Close();
          testing::WaitUntil([&] { return released.load(); });  // the waiter is out before this ends
        },
        kPatient);
    released = true;
  });
  EXPECT_TRUE(main_thread.ServeUntil([&] { return released.load(); }, 1min));
  worker.join();
  EXPECT_EQ(error, "The call was dropped: the main loop is closing");
}

TEST(MainThreadTest, MainThreadOnlyCodeFailsLoudlyElsewhere) {
  MainThread main_thread;
  // Require passes on the thread that constructed main_thread and throws on any other.
  EXPECT_NO_THROW(main_thread.Require());
  std::string error;
  std::thread([&] {
    try {
      main_thread.Require();
    } catch (const Error& e) {
      error = e.what();
    }
    // Draining the queue is the main thread's own business too.
    EXPECT_THROW(main_thread.RunPending(), Error);
  }).join();
  EXPECT_NE(error.find("must run on the main thread"), std::string::npos) << error;
  EXPECT_NE(error.find("MainThreadOnlyCodeFailsLoudlyElsewhere"), std::string::npos)
      << "the error names the function that was entered: " << error;
}

TEST(MainThreadTest, WorkTiedToAnOwnerRunsOnlyWhileTheOwnerLives) {
  MainThread main_thread;
  std::vector<std::string> ran;
  // Three owners, one destroyed, one ended and one alive; the task for gone holds held, so
  // watch_held shows whether dropped work frees what it captured.
  auto gone = std::make_unique<Lifetime>();
  Lifetime ended;
  Lifetime living;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch_held = held;
  main_thread.PostFor(*gone, [&ran, held = std::move(held)] { ran.push_back("gone"); });
  main_thread.PostFor(ended, [&] { ran.push_back("ended"); });
  main_thread.PostFor(living, [&] { ran.push_back("living"); });
  gone.reset();  // the owner goes while its work waits in the queue
  ended.End();
  ended.End();  // ending twice does nothing more
  // RunPending counts all three tasks, including the two it drops because their owners are gone or
  // ended.
  EXPECT_EQ(main_thread.RunPending(), 3u);
  EXPECT_EQ(ran, std::vector<std::string>{"living"});
  EXPECT_TRUE(watch_held.expired()) << "dropped work releases what it holds";
  EXPECT_FALSE(ended.Alive());
  EXPECT_TRUE(living.Alive());
}

TEST(MainThreadTest, ABoundCallbackPassesItsArgumentsUntilTheOwnerEnds) {
  Lifetime owner;
  std::vector<int> seen;
  // Bind wraps the lambda so that calls pass their arguments through while owner lives: 1 and 2
  // record 12, and after End the call with 3 and 4 does nothing.
  std::function<void(int, int)> callback = owner.Bind([&](int x, int y) { seen.push_back(x * 10 + y); });
  // The watch reports whether owner has ended without being the owner itself.
  const Lifetime::Watch watch = owner.watch();
  callback(1, 2);
  EXPECT_TRUE(watch.Alive());
  owner.End();
  callback(3, 4);
  EXPECT_FALSE(watch.Alive());
  EXPECT_EQ(seen, std::vector<int>{12});
}

}  // namespace
}  // namespace kestrune::ui
