#include "script/script_engines.h"

#include <algorithm>

#include "script/script_calls.h"
#include "script/unit_engine.h"

namespace kestrune {

ScriptEngines::ScriptEngines(ScriptPublication& publication) : publication_(publication) {
  main_ = NewEngine(UnitSeesMainForm("main.zvx"));
  user_ = NewEngine(UnitSeesMainForm("usermain.zvx"));
  // The interface engine gets the main window only once the window exists (its build step).
  ui_ = NewEngine(false);
}

ScriptEngines::~ScriptEngines() {
  // An engine still inside a call (halted, retired) is kept alive by that call's own
  // reference, if it holds one; nothing here frees it under its feet.
  for (auto& e : retired_) e->Halt();
}

ScripterRef ScriptEngines::NewEngine(bool with_main_form) {
  auto engine = std::make_shared<scripter::Engine>();
  SetupScripter(*engine);
  if (with_main_form) AddMainFormToScripter(*engine, &publication_);
  return engine;
}

void ScriptEngines::SweepRetired() {
  std::erase_if(retired_, [](const ScripterRef& e) { return !e->running(); });
}

ScripterRef ScriptEngines::AcquireScripter(const std::string& name) {
  publication_.main_thread().Require();
  SweepRetired();
  if (name == "main.zvx" && !main_->running() && !main_->paused()) return main_;
  if (name == "usermain.zvx" && !user_->running() && !user_->paused()) return user_;
  ScripterRef chosen;
  for (const auto& engine : pool_)
    if (!engine->running()) chosen = engine;
  if (!chosen) {
    chosen = NewEngine(true);
    pool_.push_back(chosen);
  }
  // The requested name is normalised first, so "global" and "global.zvx" are one unit and
  // the unit is not loaded again (its globals reset) on every call.
  if (!SameUnitName(chosen->main_script().unit_name(), UnitFileName(name)))
    LoadCompiledScript(*chosen, publication_, name);
  return chosen;
}

void ScriptEngines::ReleaseScripters(bool all) {
  publication_.main_thread().Require();
  SweepRetired();
  if (!all) {
    for (size_t i = pool_.size(); i-- > 1;)
      if (!pool_[i]->running()) pool_.erase(pool_.begin() + static_cast<long>(i));
    return;
  }
  for (size_t i = pool_.size(); i-- > 0;) {
    if (pool_[i]->running()) {
      pool_[i]->Halt();
      retired_.push_back(pool_[i]);
    }
  }
  pool_.clear();
}

bool ScriptEngines::RunScriptText(const std::string& source, bool silent) {
  publication_.main_thread().Require();
  ScripterRef engine = NewEngine(true);
  try {
    engine->main_script().SetSourceUtf8(source);
    // Errors name the page's method, the only name the author gave this text.
    engine->main_script().set_unit_name("RunDODudizuCode");
    engine->Compile();
    if (engine->compiled()) engine->Execute();
    return true;
  } catch (const std::exception& e) {
    const std::string text = ReportScriptError("script text run from the page failed", e);
    if (!silent) publication_.ShowException(text);
    return false;
  }
}

}  // namespace kestrune
