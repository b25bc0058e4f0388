// The main window's script-URL runner and the finder of a browser's window.
#include "publication/script_url.h"
#include "windows/main_window/main_window.h"
#include "windows/popup_window.h"

namespace kestrune {

void Tfview::ExecuteScriptForm(engine::Browser* sender, const std::string& action,
                               const std::vector<std::string>& parameters) {
  const ScriptUrlCall call = ParseScriptUrl(action);
  PublicationScripts* scripts = Scripts();
  if (call.routine.empty() || !scripts) return;
  std::string unit = call.unit;
  if (unit.empty()) {
    // A link of a page uses the viewer's script first; a command line from the page bridge or
    // the IPC server never does.
    if (sender && !def_viewer_script_name_.empty()) {
      unit = def_viewer_script_name_;
    } else if (!def_panel_script_name_.empty()) {
      unit = def_panel_script_name_;
    }
  }
  const ScriptCallArgs& args = call.call_line ? call.args : parameters;
  if (unit.empty()) {
    scripts->CallProc(ScriptUnit::kMain, call.routine, args, false);
  } else {
    scripts->CallProcInUnit(unit, call.routine, args);
  }
}

bool Tfview::ExecuteScriptUrl(const std::string& url) {
  ExecuteScriptForm(nullptr, url, {""});
  return true;
}

ui::Window* Tfview::GetParentWindow(const engine::Browser& browser) {
  if (crm_ && browser.Identifier() == crm_id_) return form_.get();
  for (auto it = child_forms_.rbegin(); it != child_forms_.rend(); ++it) {
    TChildForm& child = **it;
    if (child.FClientInitialized && !child.FClosing && child.HasBrowser(browser.Identifier())) return &child.Form();
  }
  return nullptr;
}

}  // namespace kestrune
