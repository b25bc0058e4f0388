/*
 * Queues calls posted from other threads under one mutex and runs them on the main thread. They
 * run either from Serve, when the message loop is woken, or from WaitServing while the main thread
 * waits on its own condition. Post signals both the condition variable and the wake-up hook, and
 * Stop drops the queued tasks so that their waiters fail.
 */
#include "script/main_thread_calls.h"

namespace kestrune {

void MainThreadCalls::SetWakeUp(std::function<void()> wake_up) {
  std::lock_guard lock(mutex_);
  wake_up_ = std::move(wake_up);
}

void MainThreadCalls::Post(std::function<void()> call) {
  // The hook is copied under the lock but run after it is released, so it may lock again.
  std::function<void()> wake_up;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw Error("Script calls have stopped: the publication is closing");
    queue_.push_back(std::move(call));
    wake_up = wake_up_;
  }
  changed_.notify_all();
  if (wake_up) wake_up();
}

void MainThreadCalls::Serve() {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    call();  // a packaged task: its exception goes to the waiting thread
  }
}

void MainThreadCalls::WaitServing(const std::function<bool()>& done) {
  for (;;) {
    Serve();
    std::unique_lock lock(mutex_);
    if (done()) return;
    changed_.wait(lock, [&] { return !queue_.empty() || done(); });
    if (queue_.empty() && done()) return;
  }
}

void MainThreadCalls::Notify() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void MainThreadCalls::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  // Dropping a packaged task unrun makes its waiter's future.get() throw broken_promise.
  dropped.clear();
  changed_.notify_all();
}

}  // namespace kestrune
