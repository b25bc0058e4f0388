// The main window's side of the tray icon: the click events and bringing the window back.
#include "publication/pub_manager.h"
#include "windows/main_window.h"

namespace kestrune {

namespace {

void RaiseInMainThenUser(PublicationScripts* scripts, const std::string& event) {
  if (!scripts) return;
  scripts->CallProc(ScriptUnit::kMain, event, {}, false);
  scripts->CallProc(ScriptUnit::kUser, event, {}, false);
}

}  // namespace

void Tfview::spTrayIcon1Click() { RaiseInMainThenUser(Scripts(), "OnTrayIconClick"); }

void Tfview::spTrayIcon1DblClick() {
  RaiseInMainThenUser(Scripts(), "OnTrayIconDblClick");
  if (PublicationScripts* scripts = Scripts()) scripts->CallProc(ScriptUnit::kMain, "RestoreWindowFromTray", {}, false);
  RestoreFromTray();
}

void Tfview::spTrayIcon1BalloonHintClick() { RaiseInMainThenUser(Scripts(), "OnTrayBalloonHintClick"); }

void Tfview::RestoreFromTray() {
  if (closed_) return;
  form_->Show();
  form_->BringToFront();
}

}  // namespace kestrune
