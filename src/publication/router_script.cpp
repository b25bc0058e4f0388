// The router event, always run on the main thread.
#include "publication/router_script.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "publication/pub_manager.h"

namespace kestrune {

std::recursive_mutex& RouterLock() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {

std::string RunRouter(const std::function<PublicationScripts*()>& scripts, const ScriptCallArgs& args) {
  std::lock_guard lock(RouterLock());
  PublicationScripts* engines = scripts ? scripts() : nullptr;
  if (!engines) return "";
  return engines->CallFunc(ScriptUnit::kUser, "OnRouterURL", args, false, "");
}

// One call handed to the main thread. A call the waiter gave up on before it started is skipped;
// one it gave up on while running has its result dropped.
struct PostedRouterCall {
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool abandoned = false;
  bool finished = false;
  std::string result;
  std::exception_ptr failure;
};

}  // namespace

PublicationRouterScript::PublicationRouterScript(UiHooks& ui, std::function<PublicationScripts*()> scripts,
                                                 std::chrono::milliseconds main_thread_wait)
    : ui_(ui), scripts_(std::move(scripts)), main_thread_wait_(main_thread_wait) {}

std::string PublicationRouterScript::CallOnRouterURL(const std::string& url, const std::string& path,
                                                     const std::string& path_info, const std::string& query) {
  ScriptCallArgs args{url, path, path_info, query};
  if (ui_.IsMainThread()) return RunRouter(scripts_, args);

  // The router lock is taken on the main thread only, so this thread never holds a lock the main
  // thread may need while it waits for it.
  auto call = std::make_shared<PostedRouterCall>();
  ui_.PostToMainThread([call, scripts = scripts_, args = std::move(args)] {
    {
      std::lock_guard lock(call->mutex);
      if (call->abandoned) return;
    }
    std::string result;
    std::exception_ptr failure;
    try {
      result = RunRouter(scripts, args);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(call->mutex);
    call->result = std::move(result);
    call->failure = failure;
    call->finished = true;
    call->finished_signal.notify_all();
  });

  std::unique_lock lock(call->mutex);
  if (!call->finished_signal.wait_for(lock, main_thread_wait_, [&] { return call->finished; })) {
    call->abandoned = true;
    throw Error("OnRouterURL was not run: the main thread did not answer in time");
  }
  if (call->failure) std::rethrow_exception(call->failure);
  return std::move(call->result);
}

PublicationRouterScript ManagerRouterScript(TZVPubManager& manager) {
  return PublicationRouterScript(manager.ui(), [&manager] { return manager.Scripts.get(); });
}

}  // namespace kestrune
