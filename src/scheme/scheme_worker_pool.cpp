#include "scheme/scheme_worker_pool.h"

#include <algorithm>

namespace kestrune {

SchemeWorkerPool::SchemeWorkerPool(size_t thread_count) {
  threads_.reserve(std::max<size_t>(thread_count, 1));
  for (size_t i = 0; i < std::max<size_t>(thread_count, 1); ++i) threads_.emplace_back([this] { Run(); });
}

SchemeWorkerPool::~SchemeWorkerPool() {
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
  }
  wake_.notify_one();
}

void SchemeWorkerPool::Run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace kestrune
