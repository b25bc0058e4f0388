// A fixed number of joinable threads running tasks from one queue in posting order, so a burst
// of work never starts a thread per task. Stop (or the destructor) lets running tasks finish,
// drops the queued ones unrun and joins the threads; posts after that are dropped.
//
// With `spin_before_sleep` a thread that has just finished a task looks for the next one for a
// few microseconds before it sleeps, so tasks that arrive one after another do not each pay a
// wake-up; an idle pool never spins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {

class WorkerPool {
 public:
  struct Options {
    bool spin_before_sleep = false;
  };

  // At least one thread. Throws std::system_error when a thread cannot be made.
  explicit WorkerPool(size_t thread_count) : WorkerPool(thread_count, Options{}) {}
  WorkerPool(size_t thread_count, Options options);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Any thread. False when the task was dropped (destroyed unrun) because Stop has begun.
  bool Post(std::function<void()> task);
  // Called by the one thread that ends the pool, never by a task; later calls do nothing. The
  // dropped tasks are destroyed after the threads are joined, outside the lock.
  void Stop();
  size_t thread_count() const { return threads_.size(); }

 private:
  void Run();
  bool SpinForWork() const;

  const Options options_;
  std::mutex mutex_;
  std::atomic<size_t> queued_{0};  // queue_.size(), readable without the lock
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrune
