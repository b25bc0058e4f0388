// The publication's script engines: the resident main, user and UI engines and the pool of
// extra engines, which engine serves which compiled unit, freeing pooled engines, and
// running a piece of source text in a throw-away engine. Main thread only (checked): calls from
// other threads reach it through the UI layer's MainThread (platform/ui/main_thread.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/scripter/engine.h"
#include "script/script_publication.h"

namespace kestrune {

using ScripterRef = std::shared_ptr<scripter::Engine>;

class ScriptEngines {
 public:
  // Creates the three resident engines, already set up.
  explicit ScriptEngines(ScriptPublication& publication);
  ~ScriptEngines();
  ScriptEngines(const ScriptEngines&) = delete;
  ScriptEngines& operator=(const ScriptEngines&) = delete;

  const ScripterRef& MainScripter() const { return main_; }
  const ScripterRef& UserScripter() const { return user_; }
  const ScripterRef& UIScripter() const { return ui_; }
  const std::vector<ScripterRef>& ScripterPool() const { return pool_; }

  // The engine that serves the compiled unit `name`; never fails, may load the unit.
  ScripterRef AcquireScripter(const std::string& name);
  // all false: frees idle pooled engines except the first. all true: frees every pooled
  // engine; a running one is halted and freed once its outermost call has returned.
  void ReleaseScripters(bool all);
  // Compiles and runs source text in a new engine; false when compiling or running failed
  // (the error is shown unless silent).
  bool RunScriptText(const std::string& source, bool silent);

  // Halted engines waiting for their calls to return (for tests and diagnostics).
  size_t retired_count() const { return retired_.size(); }

 private:
  ScripterRef NewEngine(bool with_main_form);
  void SweepRetired();

  ScriptPublication& publication_;
  ScripterRef main_, user_, ui_;
  std::vector<ScripterRef> pool_;
  std::vector<ScripterRef> retired_;
};

}  // namespace kestrune
