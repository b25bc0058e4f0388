// A thread-safe queue of work for the main thread. Any thread posts; the main thread drains.
// Work still queued when the queue is destroyed is dropped unrun, which breaks the promise of
// any caller waiting for it instead of leaving it hanging.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrune::ui {

class WorkQueue {
 public:
  // wake is called (from the posting thread) when the queue turns non-empty, so the owner can
  // schedule a drain on its loop. It must not call back into the queue.
  explicit WorkQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  ~WorkQueue();

  void Post(std::function<void()> work);
  // Runs the work queued when the call started (work posted meanwhile waits for the next call,
  // so a task that re-posts itself cannot starve the loop). Returns how many ran.
  size_t RunPending();
  size_t size() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  std::function<void()> wake_;
};

}  // namespace kestrune::ui
