#include "unit_writer/unit_runner.h"

#include "base/error.h"
#include "base/text.h"
#include "platform/scripter/compiled_unit.h"
#include "platform/scripter/tree.h"
#include "script/script_calls.h"
#include "script/unit_engine.h"
#include "script/zv_library.h"
#include "unit_writer/unit_writer.h"

namespace kestrune::tools {
namespace {

// The library's methods that act on the main window, its page or the desktop. Outside the
// shell there is none of them: each fails with its name instead of doing nothing.
constexpr std::string_view kWindowMethods[] = {
    "ApplyWindowPosition",
    "CallFormControlMethod",
    "CDialogCContent",
    "ChangeStatusBar",
    "CloseCurrentDialog",
    "DisplayCustomDialog",
    "ExecuteHTMLScript",
    "ExitPublication",
    "ExportAFile",
    "FindTextInPage",
    "GetCurrentHTMLPagePath",
    "GetFormContents",
    "GetFormControlValue",
    "GetFormFieldValue",
    "GetOpticalZoom",
    "GetUIProp",
    "HideBalloonHint",
    "LoadHTMLFromMemory",
    "LoadUIItem",
    "ManageWaitForm",
    "MessageBox",
    "MessageDlg",
    "NavigateCommand",
    "OpenFileDialog",
    "PlayMediaFile",
    "PrintPages",
    "PrintPDF",
    "PrintPDFFile",
    "ReloadPage",
    "RestoreWindowState",
    "SaveFileDialog",
    "SaveWindowState",
    "SelectDirectory",
    "SetFormControlValue",
    "SetOpticalZoom",
    "SetUIProp",
    "ShowAboutBox",
    "ShowBalloonHint",
    "ShowFindDialog",
    "ShowHTMLBlockID",
    "ShowPrintPreview",
    "StartFullSearch",
    "StopMediaPlayer",
    "TrayChangeIcon",
    "TrayHideMainForm",
    "TrayShowMainForm",
};

void RefuseWindowMethods(scripter::Engine& engine) {
  for (const ZvMethodSpec& method : ZvMethodTable()) {
    bool needs_window = false;
    for (std::string_view name : kWindowMethods) needs_window = needs_window || name == method.name;
    if (!needs_window) continue;
    std::string name(method.name);
    engine.AddFunction(name, method.min_args, method.max_args, [name](scripter::CallContext&, scripter::Args&) {
      throw scripter::ScriptRaise("Exception", name + ": no window is open");
      // This line is never reached; it only gives the callback its Variant return type.
      return scripter::Variant();
    });
  }
}

}  // namespace

std::optional<std::string> RunUnitRoutine(std::string_view unit_bytes, const std::string& routine,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::filesystem::path>& folders) {
  // The unit is parsed here for its name; the same raw bytes are loaded as code below.
  const scripter::CompiledUnit unit = scripter::ReadCompiledUnit(unit_bytes);
  UnitEngine holder(unit.unit_name);
  scripter::Engine& engine = holder.engine();
  RefuseWindowMethods(engine);
  // kvr-unit puts the unit's own folder first, so units beside it are found before those in
  // --units folders.
  AddUnitsFromFolders(engine, unit.unit_name, folders);
  engine.LoadCodeFromStream(engine.main_script(), unit_bytes);
  const scripter::Routine* found = engine.RoutineByName(std::string_view(routine));
  // An unknown routine name throws Error naming the unit.
  if (!found) throw Error(unit.unit_name + ": no routine '" + routine + "'");
  // Fewer arguments are allowed, as in the shell's calls: the missing ones take their defaults.
  if (args.size() > found->params.size())
    throw Error(unit.unit_name + ": '" + found->display_name + "' takes at most " +
                std::to_string(found->params.size()) + " arguments, " + std::to_string(args.size()) + " given");
  std::vector<scripter::Variant> values;
  values.reserve(args.size());
  // Every argument goes in as text: "run u.zvx Add 2 3" passes the strings "2" and "3", not
  // numbers.
  for (const std::string& arg : args) values.push_back(scripter::Variant::FromUtf8(arg));
  const scripter::Variant result = engine.CallRoutine(*found, values);
  // A procedure yields nullopt, so the caller prints nothing for it.
  if (!found->is_function) return std::nullopt;
  return ScriptResultText(result);
}

}  // namespace kestrune::tools
