/*
 * Connects the shell to script engines. SetupScripter loads the registered libraries and classes,
 * and LoadCompiledScript fills an engine from a package entry. The CallScript functions run
 * routines by name through Invoke, which looks each routine up by its UTF-16 name and runs nothing
 * when the unit lacks it, so callers receive their default. A call line is split on '|' into a
 * routine name and one array argument. ScriptErrorText builds the error text, and
 * ReportScriptError sends it to the debug log and to standard error.
 */
#include "script/script_calls.h"

#include <iostream>
#include <optional>

#include "base/text.h"
#include "platform/scripter/debug_log.h"
#include "platform/scripter/names.h"
#include "script/component_binding.h"
#include "script/dialogs_library.h"
#include "script/zv_library.h"

namespace kestrune {
namespace {

using scripter::Engine;
using scripter::Variant;

// Runs the routine when it exists or the call is forced. A forced call of a routine the unit
// does not define runs nothing here; the result stays the default.
std::optional<Variant> Invoke(Engine& engine, const std::string& name, bool force,
                              const std::function<Variant(const std::u16string&)>& run) {
  const std::u16string name16 = Utf8ToUtf16(name);
  // The lookup happens for forced calls too; force only adds the debug-log line.
  if (!engine.RoutineByName(std::u16string_view(name16))) {
    if (force) scripter::DebugLog("forced call of a routine the unit does not define: '" + name + "'");
    return std::nullopt;
  }
  return run(name16);
}

std::optional<Variant> InvokeArgs(Engine& engine, const std::string& name, ScriptArgs args, bool force) {
  return Invoke(engine, name, force,
                [&](const std::u16string& n) { return engine.ExecuteSubroutine(std::u16string_view(n), args); });
}

std::optional<Variant> InvokeLine(Engine& engine, const std::string& line, bool force) {
  // An empty line looks up the routine with the empty name and passes no arguments.
  if (line.empty()) return InvokeArgs(engine, "", {}, force);
  // "Calc|1|2" gives the name "Calc" and the fields "1" and "2"; "Calc|" gives one empty field;
  // "Calc" alone gives an empty array.
  const size_t bar = line.find('|');
  const std::string name = line.substr(0, bar);
  std::vector<Variant> fields;
  size_t start = bar;
  while (start != std::string::npos) {
    const size_t next = line.find('|', start + 1);
    fields.push_back(
        Variant::FromUtf8(line.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1)));
    start = next;
  }
  // All fields reach the routine as a single array argument, not as separate parameters.
  const Variant array = scripter::MakeArray(std::move(fields));
  return Invoke(engine, name, force,
                [&](const std::u16string& n) { return engine.ExecuteSubroutine(std::u16string_view(n), array); });
}

}  // namespace

// Looks the class up by name in the default component registry on every call.
const scripter::HostClass& TFormClass() { return *ScriptClassFor(*ui::ComponentRegistry::Default().Find("TForm")); }

const scripter::HostClass& TChromiumClass() {
  return *ScriptClassFor(*ui::ComponentRegistry::Default().Find("TChromium"));
}

void RegisterShellScriptLibraries() {
  // The static's initialiser runs once per process, so later calls register nothing again.
  static const bool registered = [] {
    scripter::LibraryRegistry::Default().Register("ZV", InstallZvLibrary);
    scripter::LibraryRegistry::Default().Register("scToolPager", InstallToolPagerLibrary);
    scripter::LibraryRegistry::Default().Register("Dialogs", InstallDialogsLibrary);
    return true;
  }();
  (void)registered;
}

void SetupScripter(Engine& engine) {
  RegisterShellScriptLibraries();
  engine.SetAllowExternalCalls(true);
  for (const char* library : {"ZV", "SysUtils", "Forms", "Math", "Classes", "ActnList", "scToolPager"})
    engine.LoadLibrary(library);
  DefineComponentClasses(engine);
  engine.DefineClass(TFormClass());
  engine.DefineClass(TChromiumClass());
}

void AddMainFormToScripter(Engine& engine, ScriptPublication* publication) {
  if (!publication) return;
  if (auto form = publication->MainForm()) engine.AddForm(form);
}

std::string ScriptErrorText(const std::exception& error) {
  // A script's own error describes itself with its position; any other exception gives its what()
  // text.
  if (const auto* script = dynamic_cast<const scripter::ScriptError*>(&error)) return script->Describe();
  return error.what();
}

std::string ReportScriptError(const std::string& what_failed, const std::exception& error) {
  std::string text = ScriptErrorText(error);
  const std::string line = what_failed + ": " + text;
  scripter::DebugLog(line);
  // The debug log may be off or elsewhere; the author sees the cause where the program started.
  std::cerr << "kestrune: " << line << "\n";
  // Returns the bare cause without what_failed, so callers can wrap it or show it.
  return text;
}

std::string UnitFileName(const std::string& name) {
  const size_t slash = name.find_last_of("\\/");
  const size_t dot = name.find_last_of('.');
  // A dot counts only after the last separator: "a.b/unit" gets ".zvx", while "unit.x" stays as it
  // is.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return name;
  return name + ".zvx";
}

bool SameUnitName(const std::string& a, const std::string& b) {
  return scripter::FoldName(std::string_view(a)) == scripter::FoldName(std::string_view(b));
}

void LoadCompiledScript(Engine& engine, ScriptPublication& publication, const std::string& name) {
  const std::string file = UnitFileName(name);
  // The empty engine stands for a unit that could not be loaded: its events are skipped, and the
  // package is not searched again on every call.
  const auto stand_in_for_unit = [&engine, &file] {
    // A running engine keeps its code and name, so a load during its run clears nothing that is in
    // use.
    if (engine.running()) return;
    engine.Clear();
    engine.main_script().set_unit_name(file);
  };
  try {
    // The package path uses backslashes; an empty result means the entry is absent or could not be
    // extracted.
    const std::string bytes = publication.ExtractPackageEntry("tzvint\\pc\\" + file);
    if (bytes.empty()) {
      // Most units are optional (main, usermain, local, mainformui): a missing one is no error
      // for the author, only a line in the debug log.
      scripter::DebugLog("script unit " + file + " is not in the package: nothing of it runs");
      stand_in_for_unit();
      return;
    }
    // A compile error names this unit, not the one the engine held before.
    if (!engine.running()) engine.main_script().set_unit_name(file);
    engine.LoadCodeFromStream(engine.main_script(), bytes);
    // Named again after loading, also when a running engine skipped the first naming.
    engine.main_script().set_unit_name(file);
  } catch (const std::exception& e) {
    ReportScriptError("loading script unit " + file + " failed", e);
    stand_in_for_unit();
  }
}

void CallScriptProc(Engine& engine, const std::string& name, ScriptArgs args, bool force) {
  // The routine's result, if any, is discarded.
  InvokeArgs(engine, name, args, force);
}

std::string CallScriptFunc(Engine& engine, const std::string& name, ScriptArgs args, bool force,
                           const std::string& default_result) {
  auto result = InvokeArgs(engine, name, args, force);
  // No result, because the routine is absent, gives the default; a result goes through
  // ScriptResultText.
  return result ? ScriptResultText(*result) : default_result;
}

Variant CallScriptFuncVariant(Engine& engine, const std::string& name, ScriptArgs args, bool force,
                              const Variant& default_result) {
  auto result = InvokeArgs(engine, name, args, force);
  return result ? *result : default_result;
}

void CallScriptLineProc(Engine& engine, const std::string& line, bool force) { InvokeLine(engine, line, force); }

std::string CallScriptLineFunc(Engine& engine, const std::string& line, bool force, const std::string& default_result) {
  // The same splitting as CallScriptLineProc; the result is converted to text or replaced by the
  // default.
  auto result = InvokeLine(engine, line, force);
  return result ? ScriptResultText(*result) : default_result;
}

std::string ScriptResultText(const Variant& result) {
  if (result.IsNull() || result.IsUnassigned()) return {};
  return result.ToUtf8();
}

}  // namespace kestrune
