// The router event, always run on the main thread.
#include "publication/router_script.h"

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

}  // namespace

PublicationRouterScript::PublicationRouterScript(UiHooks& ui, std::function<PublicationScripts*()> scripts,
                                                 std::chrono::milliseconds main_thread_wait)
    : ui_(ui), scripts_(std::move(scripts)), main_thread_wait_(main_thread_wait) {}

std::string PublicationRouterScript::CallOnRouterURL(const std::string& url, const std::string& path,
                                                     const std::string& path_info, const std::string& query) {
  // The router lock is taken on the main thread only, so a waiting thread never holds a lock the
  // main thread may need meanwhile.
  return ui_.main_thread().Call(
      [scripts = scripts_, args = ScriptCallArgs{url, path, path_info, query}] { return RunRouter(scripts, args); },
      {.bound = main_thread_wait_, .what = "OnRouterURL"});
}

PublicationRouterScript ManagerRouterScript(TZVPubManager& manager) {
  return PublicationRouterScript(manager.ui(), [&manager] { return manager.Scripts(); });
}

}  // namespace kestrune
