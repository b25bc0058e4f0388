// The script-call interface over the real script engines: the resident main, user and UI
// engines and the pool, reached by the runtime and the windows without knowing the engine.
#pragma once

#include <memory>
#include <string>

#include "platform/scripter/debug_log.h"
#include "publication/publication_scripts.h"
#include "script/script_engines.h"
#include "script/script_publication.h"

namespace kestrune {

class EnginePublicationScripts final : public PublicationScripts {
 public:
  // The engines are created at once. A non-empty `log` receives the engines' debug-log lines
  // while this object lives (standard error again afterwards). The script library's methods
  // reach the newest engines through its host (ZvScripts) until they are destroyed.
  explicit EnginePublicationScripts(std::unique_ptr<ScriptPublication> publication, scripter::DebugLogSink log = {});
  ~EnginePublicationScripts() override;

  void LoadCompiledScript(ScriptUnit unit, const std::string& unit_name) override;
  bool DefinesRoutine(ScriptUnit unit, const std::string& name) override;
  void CallProc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force) override;
  std::string CallFunc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force,
                       const std::string& default_result) override;
  bool CallBoolFunc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force,
                    bool default_result) override;
  std::string CallLineFuncInUnit(const std::string& unit_name, const std::string& call_line,
                                 const std::string& default_result) override;
  void CallProcInUnit(const std::string& unit_name, const std::string& name, const ScriptCallArgs& args) override;
  bool RunScriptText(const std::string& source, bool silent) override;
  void ReleaseScripters(bool all) override;
  // The two engines lose their code and globals; later calls to them run nothing and answer
  // their defaults.
  void FreeUserAndUIScripters() override;

  ScriptEngines& engines() { return *engines_; }
  ScriptPublication& publication() { return *publication_; }

 private:
  // The resident engine of `unit`; null once the user and UI engines are freed.
  scripter::Engine* Resident(ScriptUnit unit);

  std::unique_ptr<ScriptPublication> publication_;
  std::unique_ptr<ScriptEngines> engines_;
  bool owns_log_sink_ = false;
  bool user_and_ui_freed_ = false;
};

}  // namespace kestrune
