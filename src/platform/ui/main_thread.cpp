// The main thread's queue and the bounded calls that wait on it.
#include "platform/ui/main_thread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>

#include "base/error.h"

namespace kestrune::ui {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kGiveUpSlice = std::chrono::milliseconds(50);
constexpr auto kServeSlice = std::chrono::milliseconds(10);
}  // namespace

// Shared with the calls waiting on it, so a waiter released by Close never touches a
// MainThread that is gone.
struct MainThread::Core {
  mutable std::mutex mutex;
  // Signalled on every post, every finished call and on Close.
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  uint64_t posts = 0;
  bool closed = false;
  std::function<void()> wake;
};

// One call's progress; guarded by Core::mutex.
struct MainThread::CallState {
  enum class Stage { kQueued, kRunning, kDone };
  Stage stage = Stage::kQueued;
  // The waiter left: a queued call is skipped, a running one has its result dropped.
  bool abandoned = false;
  std::exception_ptr error;
};

MainThread::MainThread(std::function<void()> wake) : id_(std::this_thread::get_id()), core_(std::make_shared<Core>()) {
  core_->wake = std::move(wake);
}

MainThread::~MainThread() { Close(); }

void MainThread::FailOffThread(const CallSite& where) {
  throw Error(std::string(where.function_name()) + " must run on the main thread; it was called from another thread");
}

void MainThread::Post(std::function<void()> work) {
  // Held locally: once the work is queued, a caller released by Close may let this object go.
  const std::shared_ptr<Core> core = core_;
  std::function<void()> refused;
  bool was_empty = false;
  {
    std::lock_guard lock(core->mutex);
    if (core->closed) {
      refused = std::move(work);  // destroyed below, outside the lock: its captures may post
    } else {
      was_empty = core->queue.empty();
      core->queue.push_back(std::move(work));
      ++core->posts;
    }
  }
  if (refused) return;
  core->changed.notify_all();
  if (was_empty && core->wake) core->wake();
}

size_t MainThread::RunPending() {
  Require();
  size_t budget;
  {
    std::lock_guard lock(core_->mutex);
    budget = core_->queue.size();
  }
  // Work left behind (posted meanwhile, or after a task that threw) was posted to a non-empty
  // queue, which woke nobody: wake the loop for it on the way out.
  struct WakeForTheRest {
    std::shared_ptr<Core> core;
    ~WakeForTheRest() {
      bool left;
      {
        std::lock_guard lock(core->mutex);
        left = !core->queue.empty();
      }
      if (left && core->wake) core->wake();
    }
  } wake_for_the_rest{core_};
  // One task at a time from the shared queue rather than a batch taken out of it: a task that
  // waits (and so serves the queue again) then runs the tasks behind it in their order.
  size_t ran = 0;
  while (ran < budget) {
    std::function<void()> work;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->queue.empty()) break;
      work = std::move(core_->queue.front());
      core_->queue.pop_front();
    }
    ++ran;
    work();
  }
  return ran;
}

bool MainThread::ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                            const std::function<void(const std::string&)>& on_error) {
  Require();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(core_->mutex);
      seen = core_->posts;
    }
    for (;;) {
      try {
        RunPending();
        break;
      } catch (const std::exception& error) {
        if (!on_error) throw;
        on_error(error.what());
      }
    }
    if (done()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(core_->mutex);
    core_->changed.wait_until(lock, std::min(deadline, now + kServeSlice), [&] { return core_->posts != seen; });
  }
}

void MainThread::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    dropped.swap(core_->queue);
  }
  dropped.clear();  // outside the lock: a dropped task's captures may post (and be refused)
  core_->changed.notify_all();
}

bool MainThread::IsClosed() const {
  std::lock_guard lock(core_->mutex);
  return core_->closed;
}

size_t MainThread::pending() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size();
}

void MainThread::CallAndWait(std::function<void()> run, const CallLimits& limits) {
  const std::shared_ptr<Core> core = core_;
  const std::string what(limits.what);
  auto closing_error = [&] { return Error(what + " was dropped: the main loop is closing"); };
  {
    std::lock_guard lock(core->mutex);
    if (core->closed) throw closing_error();
  }
  auto state = std::make_shared<CallState>();
  Post([core, state, run = std::move(run)] {
    {
      std::lock_guard lock(core->mutex);
      if (state->abandoned) return;
      state->stage = CallState::Stage::kRunning;
    }
    std::exception_ptr error;
    try {
      run();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(core->mutex);
      state->error = error;
      state->stage = CallState::Stage::kDone;
    }
    core->changed.notify_all();
  });

  // From here on only locals are used: Close may release this wait while the MainThread goes.
  const auto deadline = Clock::now() + limits.bound;
  std::unique_lock lock(core->mutex);
  auto settled = [&] { return state->stage == CallState::Stage::kDone || core->closed; };
  while (!settled()) {
    const auto now = Clock::now();
    if (now >= deadline) {
      state->abandoned = true;
      throw Error(what + " was dropped: the main thread did not answer in time (" +
                  std::to_string(limits.bound.count()) + " ms)");
    }
    core->changed.wait_until(lock, limits.give_up ? std::min(deadline, now + kGiveUpSlice) : deadline, settled);
    if (settled() || !limits.give_up) continue;
    // Asked without the lock: the predicate may take locks of its own.
    lock.unlock();
    const bool stop = limits.give_up();
    lock.lock();
    if (stop && !settled()) {
      state->abandoned = true;
      throw Error(what + " was dropped: " + std::string(limits.give_up_reason));
    }
  }
  if (state->stage == CallState::Stage::kDone) {
    if (state->error) std::rethrow_exception(state->error);
    return;
  }
  state->abandoned = true;
  throw closing_error();
}

}  // namespace kestrune::ui
