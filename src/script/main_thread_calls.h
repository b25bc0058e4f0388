// Carries calls from other threads (the router event, the PHP error event, the PHP side's
// request to call a routine) to the main thread, which owns every script engine and the pool.
// The caller waits for the result; the main thread serves waiting calls from its message loop
// (the wake-up hook) and also while it waits itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace kestrune {

class MainThreadCalls {
 public:
  // Must be created on the main thread.
  MainThreadCalls() : main_thread_(std::this_thread::get_id()) {}

  // Called (from any thread) whenever a call starts waiting, so the message loop can run
  // Serve() soon.
  void SetWakeUp(std::function<void()> wake_up);

  bool OnMainThread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs `call` on the main thread and returns its result (or rethrows its exception). On
  // the main thread it runs at once. After Stop() it throws Error.
  template <typename Call>
  auto Run(Call&& call) -> decltype(call()) {
    using Result = decltype(call());
    if (OnMainThread()) return call();
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Call>(call));
    std::future<Result> future = task->get_future();
    Post([task] { (*task)(); });
    return future.get();
  }

  // Main thread: runs every call waiting now.
  void Serve();
  // Main thread: waits until `done()` is true, serving calls meanwhile.
  void WaitServing(const std::function<bool()>& done);
  // Wakes WaitServing so it checks `done` again (from any thread).
  void Notify();
  // Refuses further calls and fails those still waiting.
  void Stop();

 private:
  void Post(std::function<void()> call);

  const std::thread::id main_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> wake_up_;
  bool stopped_ = false;
};

}  // namespace kestrune
