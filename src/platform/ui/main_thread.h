// The one way other threads reach the main thread: posting work to it, calling it and waiting
// with a bound, and checking that main-thread-only code runs there. The application owns one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace kestrune::ui {

// Where a main-thread-only function was called from. libstdc++ 12 declares std::source_location
// only for compilers with __builtin_source_location, which clang 14 lacks; there the builtin for
// the calling function's name stands in, evaluated at the call site in the same way.
#if defined(__cpp_lib_source_location)
using CallSite = std::source_location;
#else
class CallSite {
 public:
  static constexpr CallSite current(const char* function = __builtin_FUNCTION()) noexcept { return CallSite(function); }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr explicit CallSite(const char* function) noexcept : function_(function) {}
  const char* function_;
};
#endif

// How long a call waits, and when it stops waiting early.
struct CallLimits {
  // The caller blocks at most this long, then the call is dropped.
  std::chrono::milliseconds bound{10000};
  // Asked every 50 ms while waiting; true drops the call (the publication closes, the server stops).
  std::function<bool()> give_up = {};
  // Names the call in the errors ("OnRouterURL", "Script call").
  std::string_view what = "The call";
  // Why the call was dropped when give_up turned true.
  std::string_view give_up_reason = "its caller gave up";
};

class MainThread {
 public:
  // Created on the thread it stands for. `wake` runs on a posting thread whenever work is queued
  // to an empty queue, so the loop can schedule a drain; it must not call back into this object.
  explicit MainThread(std::function<void()> wake = {});
  // Closes: waiting callers are released, queued work is dropped unrun.
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool IsCurrent() const { return std::this_thread::get_id() == id_; }
  // The entry check of main-thread-only functions. Always on (a thread-id comparison): off the
  // main thread it throws Error naming the function, so a misuse fails loudly in tests and in
  // the field alike instead of racing.
  void Require(CallSite where = CallSite::current()) const {
    if (!IsCurrent()) FailOffThread(where);
  }

  // Queues work for the main thread, from any thread; work runs in the order it was posted.
  // Once closed, work is dropped unrun.
  void Post(std::function<void()> work);

  // Runs work on the main thread and returns its result; the work's exception is raised in the
  // caller. On the main thread it runs at once. Elsewhere the caller blocks at most
  // limits.bound: when the bound passes, give_up turns true or the main thread closes, the call
  // throws Error; work that had not started by then never runs, work already running finishes
  // and its result is dropped. So `work` must own what it uses, never the caller's frame.
  template <typename Work>
  std::invoke_result_t<Work&> Call(Work work, const CallLimits& limits);

  // Main thread: runs the work queued when the call started, one task at a time in posting
  // order (work posted meanwhile waits for the next call, so a task that re-posts itself cannot
  // starve the loop). A task's exception leaves the call; the tasks after it stay queued.
  // Returns how many ran.
  size_t RunPending();
  // Main thread, for owners without a loop of their own: serves posted work until done() holds
  // or the timeout passes, and returns done(). Errors of posted work go to on_error (none:
  // they leave the call). Wakes at least every 10 ms, so a condition set without posting is seen.
  bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                  const std::function<void(const std::string&)>& on_error = {});

  // Any thread: from now on nothing posted runs; queued work is dropped, every waiting caller is
  // released with an Error saying the main loop is closing.
  void Close();
  bool IsClosed() const;
  size_t pending() const;

 private:
  struct Core;
  struct CallState;
  [[noreturn]] static void FailOffThread(const CallSite& where);
  // Posts `run` as a call and waits for it under limits; throws as Call says.
  void CallAndWait(std::function<void()> run, const CallLimits& limits);

  const std::thread::id id_;
  std::shared_ptr<Core> core_;
};

template <typename Work>
std::invoke_result_t<Work&> MainThread::Call(Work work, const CallLimits& limits) {
  using Result = std::invoke_result_t<Work&>;
  if (IsCurrent()) return work();
  if constexpr (std::is_void_v<Result>) {
    CallAndWait(std::move(work), limits);
  } else {
    // Written on the main thread before the call is marked done, read here only after that.
    auto slot = std::make_shared<std::optional<Result>>();
    CallAndWait([slot, work = std::move(work)]() mutable { slot->emplace(work()); }, limits);
    return std::move(**slot);
  }
}

}  // namespace kestrune::ui
