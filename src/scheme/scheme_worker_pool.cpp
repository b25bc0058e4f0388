/*
 * Runs posted tasks first in, first out on a fixed set of threads that share one mutex-guarded
 * queue. The atomic counter mirrors the queue's length so an idle thread can poll it without the
 * lock while it spins.
 */
#include "scheme/scheme_worker_pool.h"

#include <algorithm>
#include <chrono>

namespace kestrune {

SchemeWorkerPool::SchemeWorkerPool(size_t thread_count) {
  // A count of zero still starts one thread, so posted tasks always run.
  threads_.reserve(std::max<size_t>(thread_count, 1));
  for (size_t i = 0; i < std::max<size_t>(thread_count, 1); ++i) threads_.emplace_back([this] { Run(); });
}

SchemeWorkerPool::~SchemeWorkerPool() {
  // Queued tasks move out under the lock and are destroyed only when the destructor ends, after
  // every thread has joined.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void SchemeWorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // dropping the task cancels its request
    queue_.push_back(std::move(task));
    // Kept equal to the queue's size under the lock; SpinForWork reads it without the lock.
    queued_.store(queue_.size(), std::memory_order_release);
  }
  wake_.notify_one();
}

bool SchemeWorkerPool::SpinForWork() const {
  constexpr auto kSpin = std::chrono::microseconds(30);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  do {
    // The clock is read only after 64 polls, keeping its cost out of the tight loop.
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_acquire) > 0) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void SchemeWorkerPool::Run() {
  bool just_worked = false;
  while (true) {
    // Spins only right after a task, when the next request of a page is likely close behind.
    if (just_worked) SpinForWork();
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued work: a thread returns even while tasks remain.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
    }
    task();
    just_worked = true;
  }
}

}  // namespace kestrune
