// The user script's "OnRouterURL" event for the request core, run on the main thread (the thread
// every script engine lives on) under the router lock, from whichever thread asks.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "publication/publication_scripts.h"
#include "publication/ui_hooks.h"
#include "scheme/scheme_context.h"

namespace kestrune {

class TZVPubManager;

// Held while the router event runs; recursive, so a script that ends up in the router again does
// not deadlock itself.
std::recursive_mutex& RouterLock();

class PublicationRouterScript final : public SchemeRouterScript {
 public:
  // How long a call from another thread waits for the main thread before the request goes on
  // without the router.
  static constexpr std::chrono::milliseconds kDefaultMainThreadWait{10000};

  // `scripts` is asked on the main thread for the engines as they are then (null: none yet).
  PublicationRouterScript(UiHooks& ui, std::function<PublicationScripts*()> scripts,
                          std::chrono::milliseconds main_thread_wait = kDefaultMainThreadWait);

  // On the main thread the script runs at once; from another thread the call is posted to the
  // main thread and waited for, holding no lock meanwhile. Throws Error when the script fails or
  // the main thread does not run the call in time.
  std::string CallOnRouterURL(const std::string& url, const std::string& path, const std::string& path_info,
                              const std::string& query) override;

 private:
  UiHooks& ui_;
  std::function<PublicationScripts*()> scripts_;
  std::chrono::milliseconds main_thread_wait_;
};

// The router over the manager's main thread and its `Scripts`; the manager must outlive it.
PublicationRouterScript ManagerRouterScript(TZVPubManager& manager);

}  // namespace kestrune
