// Setting engines up, loading compiled units into them, and calling script routines by name:
// with an argument list, or with a call line ("Calc|1|2").
#pragma once

#include <span>
#include <string>

#include "platform/scripter/engine.h"
#include "script/script_publication.h"

namespace kestrune {

using ScriptArgs = std::span<const scripter::Variant>;

// The classes every engine defines for scripts; their members come with the window issue.
const scripter::HostClass& TFormClass();
const scripter::HostClass& TChromiumClass();

// Registers the shell's script library "ZV" (zv_library.h) with the engines' registry. Safe to
// call more than once.
void RegisterShellScriptLibraries();

// External calls on; the libraries "ZV", "SysUtils", "Forms", "Math", "Classes", "ActnList",
// "scToolPager" loaded by name in that order (an unregistered one is logged and skipped);
// the classes TForm and TChromium defined.
void SetupScripter(scripter::Engine& engine);

// Adds the main window (when there is one) as the form "main" with its components.
void AddMainFormToScripter(scripter::Engine& engine, ScriptPublication* publication);

// The text that reports a script error: "unit(line,column): cause" for a script's own error,
// else the message. Written to the debug log and to standard error, with what failed first.
std::string ScriptErrorText(const std::exception& error);
std::string ReportScriptError(const std::string& what_failed, const std::exception& error);

// "dialog1" -> "dialog1.zvx"; a name with an extension stays as it is.
std::string UnitFileName(const std::string& name);
// Unit names compared case-insensitively with the Windows-1252 fold.
bool SameUnitName(const std::string& a, const std::string& b);

// Loads "tzvint\pc\" + UnitFileName(name) into the engine's main script and names the unit.
// Never throws: a failure is written to the debug log and leaves the engine empty (no
// routine of what it held before can answer for the missing unit).
void LoadCompiledScript(scripter::Engine& engine, ScriptPublication& publication, const std::string& name);

// Calls routine `name` unless (not forced) the main script defines no such routine. Errors
// raised while the routine runs reach the caller as scripter::ScriptError.
void CallScriptProc(scripter::Engine& engine, const std::string& name, ScriptArgs args, bool force);
std::string CallScriptFunc(scripter::Engine& engine, const std::string& name, ScriptArgs args, bool force,
                           const std::string& default_result);
scripter::Variant CallScriptFuncVariant(scripter::Engine& engine, const std::string& name, ScriptArgs args, bool force,
                                        const scripter::Variant& default_result);
void CallScriptLineProc(scripter::Engine& engine, const std::string& line, bool force);
std::string CallScriptLineFunc(scripter::Engine& engine, const std::string& line, bool force,
                               const std::string& default_result);

// A routine's result as text: unassigned and null give the empty text.
std::string ScriptResultText(const scripter::Variant& result);

}  // namespace kestrune
