// Posting a call to the main thread and waiting for it in slices.
#include "ipc/main_thread_call.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace kestrune {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// State shared by the waiting thread and the posted closure. A shared_ptr keeps it alive when the
// closure runs after the caller has already thrown and returned.
struct PendingCall {
  std::mutex mutex;
  std::condition_variable finished;
  bool started = false;
  bool done = false;
  bool abandoned = false;
  std::string result;
  std::exception_ptr error;
};

}  // namespace

std::string CallOnMainThread(UiHooks& ui, std::function<std::string()> work,
                             const std::function<bool()>& give_up, std::chrono::milliseconds limit) {
  // On the main thread the work runs directly, since posting it and waiting would wait on itself.
  if (ui.IsMainThread()) return work();

  auto call = std::make_shared<PendingCall>();
  ui.PostToMainThread([call, work = std::move(work)] {
    {
      std::lock_guard lock(call->mutex);
      // Checked under the same mutex the waiter sets it under, so the work either starts before it
      // is abandoned (its result is then dropped) or never runs.
      if (call->abandoned) return;
      call->started = true;
    }
    std::string result;
    std::exception_ptr error;
    try {
      result = work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(call->mutex);
    call->result = std::move(result);
    call->error = error;
    call->done = true;
    call->finished.notify_all();
  });

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(call->mutex);
  for (;;) {
    // Waits in 50 ms slices so give_up is polled; done is set under the lock, so the predicate
    // never misses it.
    if (call->finished.wait_for(lock, kWaitSlice, [&] { return call->done; })) break;
    const bool stop = give_up && give_up();
    if (stop || std::chrono::steady_clock::now() >= deadline) {
      call->abandoned = true;
      throw Error(stop ? "Script call dropped: the publication is closing"
                       : "Script call dropped: the main thread did not run it in time");
    }
  }
  if (call->error) std::rethrow_exception(call->error);
  return std::move(call->result);
}

}  // namespace kestrune
