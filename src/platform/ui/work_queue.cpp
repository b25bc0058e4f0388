// Main-thread work queue shared by the GTK back end and the fake.
#include "platform/ui/work_queue.h"

namespace kestrune::ui {

WorkQueue::~WorkQueue() { Clear(); }

void WorkQueue::Post(std::function<void()> work) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    was_empty = items_.empty();
    items_.push_back(std::move(work));
  }
  if (was_empty && wake_) wake_();
}

size_t WorkQueue::RunPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(items_);
  }
  size_t ran = 0;
  while (!batch.empty()) {
    auto work = std::move(batch.front());
    batch.pop_front();
    ++ran;
    try {
      work();
    } catch (...) {
      // Keep what was not run yet ahead of newer work, then let the caller report the error.
      std::lock_guard lock(mutex_);
      while (!batch.empty()) {
        items_.push_front(std::move(batch.back()));
        batch.pop_back();
      }
      throw;
    }
  }
  return ran;
}

size_t WorkQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void WorkQueue::Clear() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(items_);
  }
  // Destroyed outside the lock: a dropped task's captures may post again.
}

}  // namespace kestrune::ui
