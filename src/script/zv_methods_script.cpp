/*
 * Registers script methods that run code: PHP text through the publication's PHP runner, script
 * text through the script engines, and named routines in a chosen script unit. ExecutePhpCode
 * writes the code to a temporary file, runs it as a GET request and removes the file. On any
 * failure it logs the error and returns empty output. ChooseRoutine splits a "unit.routine" name
 * and picks that unit's scripter, falling back to the main one; the three RunSimple methods use
 * it.
 */
#include <filesystem>

#include "base/error.h"
#include "php/php_runner_engine.h"
#include "platform/os/files/private_file.h"
#include "platform/os/system/random.h"
#include "script/publication_scripts_engines.h"
#include "script/script_calls.h"
#include "script/zv_support.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;
using scripter::Args;
using scripter::CallContext;
using scripter::Variant;

// Produces 16 hex digits from one 64-bit random value, lowest four bits first. A value ending in
// 0x1F starts the name with "F1".
std::string RandomHexName() {
  static const char kHex[] = "0123456789ABCDEF";
  uint64_t value = os::RandomU64();
  std::string text;
  for (int i = 0; i < 16; ++i, value >>= 4) text += kHex[value & 15];
  return text;
}

// The PHP code goes to a new file only the user can read, in the run's private temporary
// folder, under a name from the system's random source; it is removed whatever happens.
std::string ExecutePhpCode(ScriptPublication& publication, const std::string& code) {
  TALPhpRunnerEngine* runner = publication.PhpRunner();
  const std::string temp_folder = publication.PublicationTempFolder();
  if (!runner || temp_folder.empty()) {
    publication.WriteDebugLog("Error ExecutePHPScript no PHP is available");
    return {};
  }
  fs::path file;
  std::string output;
  try {
    // Up to four names are tried. create_new refuses an existing file, so a clash moves on to the
    // next name instead of overwriting, and four clashes end in the error below.
    for (int attempt = 0; attempt < 4 && file.empty(); ++attempt) {
      fs::path candidate = fs::path(temp_folder) / (RandomHexName() + ".php");
      if (os::WritePrivateFile(candidate, code, {.create_new = true, .durable = false})) file = candidate;
    }
    if (file.empty()) throw Error("no free name for the PHP file");
    TALStringsA variables;
    variables.Set("REQUEST_METHOD", "GET");
    variables.Set("SCRIPT_FILENAME", file.string());
    // The runner gets only the request method and the script file, with an empty request body; its
    // output becomes the result.
    output = runner->Execute(variables, std::string_view());
  } catch (const std::exception& error) {
    // Any failure, including running out of names, is logged and leaves the output empty.
    publication.WriteDebugLog(std::string("Error ExecutePHPScript ") + error.what());
  }
  // Removal comes after the catch, so the file is deleted even when the runner threw. A removal
  // error is ignored.
  if (!file.empty()) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  return output;
}

struct RoutineTarget {
  std::shared_ptr<scripter::Engine> engine;
  std::string routine;
};

RoutineTarget ChooseRoutine(std::string_view method, const std::string& full_name) {
  EnginePublicationScripts* scripts = ZvScripts();
  if (!scripts) ZvFail(std::string(method) + ": no script engines are available");
  RoutineTarget target;
  // Only the first dot splits the name: "unit.proc.x" gives unit "unit" and routine "proc.x".
  // ".proc" leaves the unit empty and uses the main scripter.
  const size_t dot = full_name.find('.');
  std::string unit;
  if (dot == std::string::npos) {
    target.routine = full_name;
  } else {
    unit = full_name.substr(0, dot);
    target.routine = full_name.substr(dot + 1);
  }
  if (!unit.empty()) target.engine = scripts->engines().AcquireScripter(unit);
  // A unit that cannot be acquired falls back to the main scripter, which still receives the
  // routine name after the dot.
  if (!target.engine) target.engine = scripts->engines().MainScripter();
  return target;
}

}  // namespace

void InstallZvScriptMethods(scripter::Engine& engine) {
  ZvDefine(engine, "ExecutePHPScript", [](CallContext&, Args& args) {
    const std::string code = ZvText(args, 0);
    return ZvResult(ExecutePhpCode(ZvRequirePublication("ExecutePHPScript"), code));
  });
  ZvDefine(engine, "ExecuteLiveDODudizu", [](CallContext&, Args& args) {
    const std::string code = ZvText(args, 0);
    const bool silent = ZvBool(args, 1);
    EnginePublicationScripts* scripts = ZvScripts();
    if (!scripts) ZvFail("ExecuteLiveDODudizu: no script engines are available");
    // The silent flag goes to RunScriptText, and its result is returned as a Variant.
    return Variant(scripts->engines().RunScriptText(code, silent));
  });
  ZvDefine(engine, "RunSimpleBooleanFunc", [](CallContext&, Args& args) {
    const bool default_result = ZvBool(args, 1);
    RoutineTarget target = ChooseRoutine("RunSimpleBooleanFunc", ZvText(args, 0));
    // The routine receives one empty string argument. default_result is handed to
    // CallScriptFuncVariant as the fallback value, and the outcome is read as a boolean.
    const Variant empty[] = {Variant(std::u16string())};
    return Variant(
        CallScriptFuncVariant(*target.engine, target.routine, empty, false, Variant(default_result)).ToBoolean());
  });
  ZvDefine(engine, "RunSimpleProcedure", [](CallContext&, Args& args) {
    RoutineTarget target = ChooseRoutine("RunSimpleProcedure", ZvText(args, 0));
    const Variant empty[] = {Variant(std::u16string())};
    CallScriptProc(*target.engine, target.routine, empty, false);
    return Variant();
  });
  ZvDefine(engine, "RunSimpleProcOrFunc", [](CallContext&, Args& args) {
    RoutineTarget target = ChooseRoutine("RunSimpleProcOrFunc", ZvText(args, 0));
    // Unlike the two methods above, no argument is passed. The name is converted from UTF-8 to the
    // engine's string type.
    target.engine->ExecuteSubroutine(Variant::FromUtf8(target.routine).ToString(), std::span<const Variant>());
    return Variant();
  });
}

}  // namespace kestrune
