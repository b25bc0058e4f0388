/*
 * Implements the script-call interface over a ScriptEngines set. Each call picks an engine, either
 * the resident one of its unit through Resident or one from the pool. It converts the text
 * arguments to variants and runs the call under Guarded, so an unhandled script error reaches the
 * caller as a reported Error. The constructor may install the debug-log sink and registers this
 * object as the library host's scripts, and the destructor undoes each only when it is still this
 * object's own. After FreeUserAndUIScripters, calls to the user and UI units answer their
 * defaults, while the main unit keeps running.
 */
#include "script/publication_scripts_engines.h"

#include <vector>

#include "platform/scripter/errors.h"
#include "script/script_calls.h"
#include "script/zv_library.h"

namespace kestrune {
namespace {

std::vector<scripter::Variant> TextArgs(const ScriptCallArgs& args) {
  std::vector<scripter::Variant> values;
  values.reserve(args.size());
  // Each text argument becomes a UTF-8 variant, in order; an empty list gives no arguments.
  for (const auto& arg : args) values.push_back(scripter::Variant::FromUtf8(arg));
  return values;
}

// Runs a call into an engine; an error the script did not handle reaches the caller as a
// plain Error "unit(line,column): message", which also goes to the debug log and standard error.
template <typename Call>
auto Guarded(const std::string& what, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const scripter::ScriptError& e) {
    // Only scripter::ScriptError is converted here; any other exception passes through unchanged.
    throw Error(ReportScriptError("script error in " + what, e));
  }
}

}  // namespace

EnginePublicationScripts::EnginePublicationScripts(std::unique_ptr<ScriptPublication> publication,
                                                   scripter::DebugLogSink log)
    : publication_(std::move(publication)) {
  if (log) {
    scripter::SetDebugLogSink(std::move(log));
    // Remembered so the destructor resets the sink only when this object installed it.
    owns_log_sink_ = true;
  }
  // Created after publication_ is owned, because the engines keep a reference to the publication.
  engines_ = std::make_unique<ScriptEngines>(*publication_);
  // The newest instance replaces any earlier one as the host.
  TheZvHost().scripts = this;
}

EnginePublicationScripts::~EnginePublicationScripts() {
  // Clears the host only when it still points here, so destroying an older instance does not
  // detach a newer one.
  if (TheZvHost().scripts == this) TheZvHost().scripts = nullptr;
  engines_.reset();
  if (owns_log_sink_) scripter::SetDebugLogSink({});
}

scripter::Engine* EnginePublicationScripts::Resident(ScriptUnit unit) {
  publication_->main_thread().Require();
  switch (unit) {
    case ScriptUnit::kMain:
      return engines_->MainScripter().get();
    case ScriptUnit::kUser:
      return user_and_ui_freed_ ? nullptr : engines_->UserScripter().get();
    case ScriptUnit::kUI:
      return user_and_ui_freed_ ? nullptr : engines_->UIScripter().get();
  }
  // Reached only for a value outside the enumeration.
  return nullptr;
}

void EnginePublicationScripts::LoadCompiledScript(ScriptUnit unit, const std::string& unit_name) {
  scripter::Engine* engine = Resident(unit);
  if (!engine) {
    // A freed engine is no error; the skipped load is only logged.
    scripter::DebugLog("script unit " + unit_name + " not loaded: its engine is freed");
    return;
  }
  kestrune::LoadCompiledScript(*engine, *publication_, unit_name);
}

bool EnginePublicationScripts::DefinesRoutine(ScriptUnit unit, const std::string& name) {
  scripter::Engine* engine = Resident(unit);
  return engine && engine->RoutineByName(std::string_view(name)) != nullptr;
}

void EnginePublicationScripts::CallProc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args,
                                        bool force) {
  scripter::Engine* engine = Resident(unit);
  if (!engine) return;
  const auto values = TextArgs(args);
  // The routine name labels any reported error.
  Guarded(name, [&] { CallScriptProc(*engine, name, values, force); });
}

std::string EnginePublicationScripts::CallFunc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args,
                                               bool force, const std::string& default_result) {
  scripter::Engine* engine = Resident(unit);
  // Without an engine the default comes back at once and no argument is built.
  if (!engine) return default_result;
  const auto values = TextArgs(args);
  return Guarded(name, [&] { return CallScriptFunc(*engine, name, values, force, default_result); });
}

bool EnginePublicationScripts::CallBoolFunc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args,
                                            bool force, bool default_result) {
  scripter::Engine* engine = Resident(unit);
  if (!engine) return default_result;
  const auto values = TextArgs(args);
  return Guarded(name, [&] {
    const scripter::Variant result =
        CallScriptFuncVariant(*engine, name, values, force, scripter::Variant(default_result));
    try {
      // A failed conversion is rethrown as an Error naming the routine; Guarded lets it through
      // because it is not a ScriptError.
      return result.ToBoolean();
    } catch (const Error& e) {
      throw Error("The result of " + name + " is not a Boolean: " + e.what());
    }
  });
}

std::string EnginePublicationScripts::CallLineFuncInUnit(const std::string& unit_name, const std::string& call_line,
                                                         const std::string& default_result) {
  ScripterRef pooled;
  scripter::Engine* engine = nullptr;
  // An empty unit name means the resident user engine; any other name goes through the pool, which
  // may load that unit, and pooled keeps the engine alive for the whole call.
  if (unit_name.empty()) {
    engine = Resident(ScriptUnit::kUser);
  } else {
    pooled = engines_->AcquireScripter(unit_name);
    engine = pooled.get();
  }
  if (!engine) return default_result;
  // The whole call line labels any error, and the call is never forced.
  return Guarded(call_line, [&] { return CallScriptLineFunc(*engine, call_line, false, default_result); });
}

void EnginePublicationScripts::CallProcInUnit(const std::string& unit_name, const std::string& name,
                                              const ScriptCallArgs& args) {
  // The reference keeps a pooled engine alive even when its routine releases the pool.
  const ScripterRef engine = engines_->AcquireScripter(unit_name);
  const auto values = TextArgs(args);
  Guarded(name, [&] { CallScriptProc(*engine, name, values, false); });
}

bool EnginePublicationScripts::RunScriptText(const std::string& source, bool silent) {
  return engines_->RunScriptText(source, silent);
}

void EnginePublicationScripts::ReleaseScripters(bool all) { engines_->ReleaseScripters(all); }

void EnginePublicationScripts::FreeUserAndUIScripters() {
  publication_->main_thread().Require();
  if (user_and_ui_freed_) return;
  // A busy engine is halted and keeps its code until its call returns; an idle one is cleared at
  // once.
  for (const ScripterRef& engine : {engines_->UserScripter(), engines_->UIScripter()}) {
    if (engine->running()) {
      // Halted, it unwinds on its next statement; its code stays until that call returns.
      engine->Halt();
      scripter::DebugLog("a running script engine was halted while the publication closes");
    } else {
      engine->Clear();
    }
  }
  // Set even when an engine was only halted, so Resident hides both engines from now on.
  user_and_ui_freed_ = true;
}

}  // namespace kestrune
