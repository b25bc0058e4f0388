/*
 * Builds the sixteen actions in ActionId order, so an id cast to size_t indexes its own entry.
 * Lookup by name is an ASCII case-insensitive scan over that table. Find wraps IdOf and returns a
 * pointer into the table, or null.
 */
#include "base/text.h"
#include "windows/main_window/main_window_actions.h"

namespace kestrune {

// The entries must stay in the enum's order. Each starts visible and enabled, and only Back is
// then switched off.
MainWindowActions::MainWindowActions()
    : actions_{{
          {"ActionBack", "%SBack%"},
          {"ActionForward", "%SForward%"},
          {"ActionReload", "%SReload%"},
          {"ActionGoHome", "%SHome%"},
          {"ActionPrint", "%SPrint%"},
          {"ActionPrintToPDF", "%SPrintToPDF%"},
          {"ActionFind", "%SFind%"},
          {"ActionSelectAll", "%SSelectAll%"},
          {"ActionCopy", "%SCopy%"},
          {"ActionCut", "%SCut%"},
          {"ActionPaste", "%SPaste%"},
          {"ActionZoomIn", "%SZoomIn%"},
          {"ActionZoomOut", "%SZoomOut%"},
          {"ActionResetZoom", "%SResetZoom%"},
          {"ActionAbout", "%SAbout%"},
          {"ActionExitApp", "%SExitApp%"},
      }} {
  // Back is disabled until a browser reports history.
  (*this)[ActionId::kBack].enabled = false;
}

WindowAction* MainWindowActions::Find(std::string_view name) {
  ActionId id;
  return IdOf(name, id) ? &(*this)[id] : nullptr;
}

// The first match wins, and a miss leaves id untouched. For example, "actionzoomin" gives kZoomIn.
bool MainWindowActions::IdOf(std::string_view name, ActionId& id) const {
  for (size_t i = 0; i < kActionCount; ++i) {
    if (EqualsIgnoreAsciiCase(actions_[i].name, name)) {
      id = static_cast<ActionId>(i);
      return true;
    }
  }
  return false;
}

}  // namespace kestrune
