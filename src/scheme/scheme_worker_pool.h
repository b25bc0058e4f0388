// A fixed number of worker threads that run the request core's static loads from one queue, so
// a burst of requests never starts a thread per request.
#pragma once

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
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrune
