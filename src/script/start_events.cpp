/*
 * Runs the publication's start events and builds the main window's interface scripts. Each entry
 * point also has a ScriptPublication form that fetches the publication's script calls; when there
 * are none, it lets the start go on or runs only the window's steps. LoadUserInterface keeps one
 * order: tray icon, LoadUIMainForm, building the UI engine (only for the library's own engines),
 * AssociateUIMainForm, then the localized action list.
 */
#include "script/start_events.h"

#include "platform/scripter/errors.h"
#include "script/interface_helpers.h"
#include "script/publication_scripts_engines.h"
#include "script/script_calls.h"
#include "script/zv_support.h"
#include "windows/main_window/main_window.h"
#include "windows/tray_icon.h"

namespace kestrune {
namespace {

// Every call here passes this one argument, an empty text.
const ScriptCallArgs kOneEmptyText = {""};

// Steps 3 to 5 on the real engines: the unit "Global", the interface source, the main window,
// the compile.
void BuildUIEngine(EnginePublicationScripts& scripts) {
  scripter::Engine& ui = *scripts.engines().UIScripter();
  ScriptPublication& publication = scripts.publication();
  scripter::Script& global = ui.AddScript();
  const std::string global_code = publication.ExtractPackageEntry("tzvint\\pc\\global.zvx");
  // An empty entry counts as missing. This Error is raised before the try, so the ScriptError
  // handler below never sees it.
  if (global_code.empty()) throw Error("Compiled script not found: global");
  try {
    ui.LoadCodeFromStream(global, global_code);
    global.set_unit_name("Global");
    const std::string source = publication.ExtractPackageEntry("tzvint\\pc\\mainformui.zvsc");
    if (source.empty()) throw Error("Script not found: mainformui");
    ui.main_script().SetSourceUtf8(source);
    // Names the source in compile errors ("mainformui(3,5): ...").
    ui.main_script().set_unit_name("mainformui");
    AddMainFormToScripter(ui, &publication);
    ui.Compile();
  } catch (const scripter::ScriptError& e) {
    throw Error(ReportScriptError("building the interface scripts failed", e));
  }
}

}  // namespace

bool RunStartEvents(PublicationScripts& scripts) {
  // A false from InitOfPublication ends the start before OnPubLoaded runs.
  if (!scripts.CallBoolFunc(ScriptUnit::kMain, "InitOfPublication", kOneEmptyText, true, true)) return false;
  // Inverted: OnPubLoaded answering true stops the start, and its default false lets the start go
  // on.
  return !scripts.CallBoolFunc(ScriptUnit::kUser, "OnPubLoaded", kOneEmptyText, false, false);
}

bool RunStartEvents(ScriptPublication& publication) {
  return publication.Scripts() ? RunStartEvents(*publication.Scripts()) : true;
}

void LoadUserInterface(PublicationScripts& scripts, const UserInterfaceWindowSteps& window) {
  if (window.set_tray_icon) window.set_tray_icon();
  scripts.CallProcInUnit("mainformui.zvx", "LoadUIMainForm", kOneEmptyText);
  // The interface engine is built only for the script library's own engines (not a fake).
  if (EnginePublicationScripts* engines = ZvScripts(); engines && engines == &scripts) BuildUIEngine(*engines);
  scripts.CallProc(ScriptUnit::kUI, "AssociateUIMainForm", kOneEmptyText, false);
  if (window.localize_action_list) window.localize_action_list();
}

UserInterfaceWindowSteps MainWindowInterfaceSteps(Tfview& window, ScriptPublication& publication,
                                                  std::optional<ui::Image> program_icon) {
  UserInterfaceWindowSteps steps;
  steps.set_tray_icon = [&window, icon = std::move(program_icon)] {
    TNewTrayIcon* tray = window.TrayIcon();
    // Does nothing while the window has no tray icon or the moved-in image is absent or empty.
    if (!tray || !icon || icon->Empty()) return;
    tray->SetIcon(TrayImageFromPicture(*icon));
  };
  steps.localize_action_list = [&window, &publication] {
    LocalizeActionList(window.Actions(), [&publication](std::string_view key) { return publication.LocalString(key); });
  };
  return steps;
}

void LoadUserInterface(ScriptPublication& publication, const UserInterfaceWindowSteps& window) {
  if (PublicationScripts* scripts = publication.Scripts()) {
    LoadUserInterface(*scripts, window);
  } else {
    if (window.set_tray_icon) window.set_tray_icon();
    if (window.localize_action_list) window.localize_action_list();
  }
}

}  // namespace kestrune
