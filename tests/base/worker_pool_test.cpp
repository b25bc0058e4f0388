#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrune {
namespace {

// A gate a task waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool reached = false;
  void Wait() {
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void WaitReached() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return reached; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

class WorkerPoolTest : public ::testing::TestWithParam<bool> {
 protected:
  WorkerPool::Options options() const { return {.spin_before_sleep = GetParam()}; }
};

TEST_P(WorkerPoolTest, EveryThreadTakesWorkAtOnce) {
  WorkerPool pool(3, options());
  ASSERT_EQ(pool.thread_count(), 3u);
  // Each task waits for the other two: this ends only if three run side by side.
  std::latch all_running(3);
  std::latch done(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      all_running.arrive_and_wait();
      done.count_down();
    }));
  }
  done.wait();
}

TEST_P(WorkerPoolTest, OneThreadRunsTasksInPostingOrder) {
  WorkerPool pool(0, options());  // asks for none, gets one
  ASSERT_EQ(pool.thread_count(), 1u);
  std::vector<int> order;
  std::latch done(1);
  for (int i = 0; i < 50; ++i) pool.Post([&order, i] { order.push_back(i); });
  pool.Post([&] { done.count_down(); });
  done.wait();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST_P(WorkerPoolTest, StopFinishesTheRunningTaskAndDropsTheQueuedOnes) {
  WorkerPool pool(1, options());
  Gate gate;
  std::atomic<bool> first_finished{false};
  std::atomic<bool> queued_ran{false};
  pool.Post([&] {
    gate.Wait();
    first_finished = true;
  });
  gate.WaitReached();
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  pool.Post([&queued_ran, held = std::move(sentinel)] { queued_ran = true; });

  std::thread stopper([&] { pool.Stop(); });
  // Stop has begun once posting is refused; the running task still holds the only thread.
  while (pool.Post([] {})) std::this_thread::yield();
  gate.Open();
  stopper.join();

  EXPECT_TRUE(first_finished);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(watch.expired()) << "a dropped task's captures are released by Stop";
  EXPECT_FALSE(pool.Post([&] { queued_ran = true; }));
  pool.Stop();  // a second stop does nothing
  EXPECT_FALSE(queued_ran);
}

INSTANTIATE_TEST_SUITE_P(SpinOrNot, WorkerPoolTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Spinning" : "Sleeping"; });

}  // namespace
}  // namespace kestrune
