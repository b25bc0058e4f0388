/*
 * Script-form requests do nothing here; only the main browser, matched by identifier, gets the
 * form as its parent.
 */
#include "windows/main_window.h"

namespace kestrune {

void Tfview::ExecuteScriptForm(engine::Browser*, const std::string&, const std::vector<std::string>&) {}

ui::Window* Tfview::GetParentWindow(const engine::Browser& browser) {
  if (crm_ && browser.Identifier() == crm_id_) return form_.get();
  return nullptr;
}

}  // namespace kestrune
