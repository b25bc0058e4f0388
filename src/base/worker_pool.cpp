/*
 * Runs posted tasks on a fixed set of threads that share one mutex-guarded deque. Post appends a
 * task and wakes one thread, each thread's Run loop takes tasks from the front, and Stop sets the
 * stopping flag, empties the queue and joins every thread. After each change, made under the lock,
 * queued_ mirrors the deque's size, so SpinForWork can poll for work without the mutex.
 */
#include "base/worker_pool.h"

#include <algorithm>
#include <chrono>

#include "base/scope_guard.h"

namespace kestrune {

WorkerPool::WorkerPool(size_t thread_count, Options options) : options_(options) {
  const size_t count = std::max<size_t>(thread_count, 1);
  threads_.reserve(count);
  // A thread that cannot be made fails the construction; the ones made before it are joined.
  OnFailure join_made([this] { Stop(); });
  // Each thread enters Run at once, so early threads may already wait on wake_ while the loop is
  // still making the rest.
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
}

bool WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
  }
  // The notify comes after the lock is released, so the woken thread does not block at once on a
  // mutex the poster still holds.
  wake_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    queued_.store(0, std::memory_order_release);
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool WorkerPool::SpinForWork() const {
  constexpr auto kSpin = std::chrono::microseconds(30);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  do {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_acquire) > 0) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void WorkerPool::Run() {
  bool just_worked = false;
  while (true) {
    // The spin's result is not used: either way the thread then takes the lock and waits under the
    // predicate, which finds any queued task at once.
    if (just_worked && options_.spin_before_sleep) SpinForWork();
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stop empties the queue under this same lock, so returning here never leaves a task behind
      // in the queue.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
    }
    task();
    task = nullptr;  // its captures go before the thread waits again
    just_worked = true;
  }
}

}  // namespace kestrune
