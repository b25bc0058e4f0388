// A fixed number of worker threads that run the request core's static loads from one queue, so
// a burst of requests never starts a thread per request. A worker that has just finished a task
// looks for the next one for a few microseconds before it sleeps, so the requests of a page
// that arrive one after another do not each pay a wake-up; an idle pool never spins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "scheme/scheme_context.h"

namespace kestrune {

class SchemeWorkerPool final : public SchemeTaskQueue {
 public:
  explicit SchemeWorkerPool(size_t thread_count);
  // Lets running tasks finish and drops queued ones (their completions then cancel).
  ~SchemeWorkerPool() override;
  SchemeWorkerPool(const SchemeWorkerPool&) = delete;
  SchemeWorkerPool& operator=(const SchemeWorkerPool&) = delete;

  void Post(std::function<void()> task) override;
  size_t thread_count() const { return threads_.size(); }

 private:
  void Run();
  bool SpinForWork() const;
  std::mutex mutex_;
  std::atomic<size_t> queued_{0};  // queue_.size(), readable without the lock
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrune
