// The request core's task queue on a fixed number of worker threads (base/worker_pool.h), so a
// burst of requests never starts a thread per request. Its threads spin briefly before they
// sleep: the requests of a page arrive one after another and should not each pay a wake-up.
#pragma once

#include <functional>

#include "base/worker_pool.h"
#include "scheme/scheme_context.h"

namespace kestrune {

class SchemeWorkerPool final : public SchemeTaskQueue {
 public:
  explicit SchemeWorkerPool(size_t thread_count) : pool_(thread_count, {.spin_before_sleep = true}) {}
  // Lets running tasks finish and drops queued ones (their completions then cancel).
  ~SchemeWorkerPool() override = default;
  SchemeWorkerPool(const SchemeWorkerPool&) = delete;
  SchemeWorkerPool& operator=(const SchemeWorkerPool&) = delete;

  // Dropping a task posted during shutdown cancels its request.
  void Post(std::function<void()> task) override { pool_.Post(std::move(task)); }
  size_t thread_count() const { return pool_.thread_count(); }

 private:
  WorkerPool pool_;
};

}  // namespace kestrune
