// The main window's side of the tray icon: the click events, its menu, minimizing to the tray
// and bringing the window back.
#include "publication/pub_manager.h"
#include "windows/main_window.h"
#include "windows/tray_icon.h"

namespace kestrune {

namespace {

// Calls the event in the main unit and then in the user unit; with no scripts nothing happens, and
// an exception from the first call skips the second.
void RaiseInMainThenUser(PublicationScripts* scripts, const std::string& event) {
  if (!scripts) return;
  scripts->CallProc(ScriptUnit::kMain, event, {}, false);
  scripts->CallProc(ScriptUnit::kUser, event, {}, false);
}

}  // namespace

void Tfview::spTrayIcon1Click() { RaiseInMainThenUser(Scripts(), "OnTrayIconClick"); }

// After both units hear the event, the main unit's RestoreWindowFromTray runs, and then
// RestoreFromTray shows the window unless it has closed.
void Tfview::spTrayIcon1DblClick() {
  RaiseInMainThenUser(Scripts(), "OnTrayIconDblClick");
  if (PublicationScripts* scripts = Scripts()) scripts->CallProc(ScriptUnit::kMain, "RestoreWindowFromTray", {}, false);
  RestoreFromTray();
}

void Tfview::spTrayIcon1BalloonHintClick() { RaiseInMainThenUser(Scripts(), "OnTrayBalloonHintClick"); }

// A different earlier icon is told to forget this window, and a null icon just detaches. A new
// icon is shown right away when an earlier minimize to the tray recorded the icon visible.
void Tfview::AttachTrayIcon(TNewTrayIcon* icon) {
  if (tray_icon_ && tray_icon_ != icon) tray_icon_->ForgetWindow();
  tray_icon_ = icon;
  if (!icon) return;
  icon->SetPopupMenu(TrayIconMenu());
  icon->OnClick = [this] { spTrayIcon1Click(); };
  icon->OnDblClick = [this] { spTrayIcon1DblClick(); };
  icon->OnBalloonHintClick = [this] { spTrayIcon1BalloonHintClick(); };
  if (tray_icon_state_.icon_visible) icon->SetIconVisible(true);
}

void Tfview::OnMinimize() {
  if (closed_ || !tray_icon_ || !tray_icon_state_.enabled || !tray_icon_state_.minimize_to_tray) return;
  if (tray_icon_->MinimizeMainForm(*form_)) {
    tray_icon_state_.icon_visible = true;
  } else {
    manager_.WriteDebugLog("no tray on this desktop: the minimized window stays on the task bar");
  }
}

void Tfview::OnRestore() {
  if (!closed_) manager_.ApplicationRestore();
}

// Without an attached icon the recorded state answers, so OnCloseQuery can still choose to hide
// instead of close.
bool Tfview::TrayShown() const { return tray_icon_ ? tray_icon_->Shown() : tray_icon_state_.shown; }

void Tfview::RestoreFromTray() {
  if (closed_) return;
  form_->Show();
  form_->BringToFront();
}

}  // namespace kestrune
