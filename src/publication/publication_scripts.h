// The script-call interface: how the runtime and the windows reach the publication's compiled
// scripts (the main, user and UI engines and the pool of extra engines) without knowing the
// script engine. The script layer implements it over its engines; tests use a recording fake.
// Main thread only (the script layer's engines check it): calls from other threads are carried
// there by the caller.
#pragma once

#include <string>
#include <vector>

namespace kestrune {

// The resident engines: "main.zvx", "usermain.zvx" and the engine of the user interface.
enum class ScriptUnit { kMain, kUser, kUI };

using ScriptCallArgs = std::vector<std::string>;

class PublicationScripts {
 public:
  virtual ~PublicationScripts() = default;

  // Loads a compiled unit ("main.zvx") into a resident engine. Never throws: a unit that cannot
  // be loaded leaves the engine empty and is written to the debug log.
  virtual void LoadCompiledScript(ScriptUnit unit, const std::string& unit_name) = 0;
  // Whether the engine's script defines routine `name`.
  virtual bool DefinesRoutine(ScriptUnit unit, const std::string& name) = 0;

  // Calls routine `name`; not forced, nothing runs when the script does not define it. Text
  // arguments reach the script as strings. An error raised by the script passes as Error.
  virtual void CallProc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force) = 0;
  // A function's result as text; `default_result` when the routine is not defined.
  virtual std::string CallFunc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force,
                               const std::string& default_result) = 0;
  // A function's result taken as a boolean; `default_result` when the routine is not defined.
  virtual bool CallBoolFunc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force,
                            bool default_result) = 0;
  // A call line ("Calc|1|2") in the engine that serves compiled unit `unit_name` (empty: the
  // user engine); `default_result` when the routine is not defined.
  virtual std::string CallLineFuncInUnit(const std::string& unit_name, const std::string& call_line,
                                         const std::string& default_result) = 0;
  // Calls routine `name` in the engine that serves compiled unit `unit_name` ("local.zvx"),
  // loading it first when needed; not forced.
  virtual void CallProcInUnit(const std::string& unit_name, const std::string& name, const ScriptCallArgs& args) = 0;

  // Compiles and runs source text in a fresh engine; false when it did not compile or failed
  // (shown through the exception display unless silent).
  virtual bool RunScriptText(const std::string& source, bool silent) { return false; }

  // all false: frees idle pooled engines; all true: halts and frees every pooled engine.
  virtual void ReleaseScripters(bool all) = 0;
  // Frees the user and UI engines (the main engine stays until the manager goes).
  virtual void FreeUserAndUIScripters() = 0;
};

}  // namespace kestrune
