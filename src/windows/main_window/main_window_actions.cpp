// The main window's actions (history, home, find, editing, zoom, about, exit), the find
// dialog's handlers and the developer-tools area.
#include <exception>

#include "base/error.h"
#include "platform/engine/zoom_steps.h"
#include "windows/main_window/main_window.h"
#include "windows/window_host.h"

namespace kestrune {

// Both handlers only pass the event on; the window checks for a browser itself.
void MainWindowFindEvents::OnFind(const ui::FindRequest& request) { window_.FindDialog1Find(request); }
void MainWindowFindEvents::OnFindClose() { window_.FindDialog1Close(); }

// Resolves the name through the case-insensitive table, so "actionreload" runs Reload. An unknown
// name runs nothing and returns false.
bool Tfview::ExecuteAction(std::string_view name) {
  ActionId id;
  if (!actions_.IdOf(name, id)) return false;
  ExecuteAction(id);
  return true;
}

// Only Back and Forward follow the current browser's history, and with no browser both are
// disabled. The other actions keep their enabled flags.
void Tfview::UpdateActions() {
  engine::Browser* browser = CurrentBrowser();
  actions_[ActionId::kBack].enabled = browser && browser->CanGoBack();
  actions_[ActionId::kForward].enabled = browser && browser->CanGoForward();
}

// Most cases act on CurrentBrowser and do nothing without one. The zoom cases work on crm_
// instead. Among the editing actions, only Copy and Cut check visibility, so running a hidden
// Paste or Select All by name still acts.
void Tfview::ExecuteAction(ActionId id) {
  engine::Browser* current = CurrentBrowser();
  switch (id) {
    case ActionId::kBack:
      if (current) current->GoBack();
      return;
    case ActionId::kForward:
      if (current) current->GoForward();
      return;
    case ActionId::kReload:
      // A reload while the page is still loading is ignored. Pending work is served before the
      // reload starts.
      if (current && !current->IsLoading()) {
        application_.ProcessPendingWork();
        current->Reload();
      }
      return;
    case ActionId::kGoHome:
      OpenHomePage();
      return;
    case ActionId::kPrint:
      // When printing is blocked, the disabled-feature notice shows even when there is no browser.
      if (block_printing_) return ShowDisabledFeature();
      if (current) PrintPage(*current);
      return;
    case ActionId::kPrintToPDF:
      return ActionPrintToPDFExecute();
    case ActionId::kFind:
      return ShowFindDialog();
    case ActionId::kSelectAll:
      if (current) current->SelectAll();
      return;
    case ActionId::kCopy:
      if (current && actions_.Visible(ActionId::kCopy)) current->Copy();
      return;
    case ActionId::kCut:
      if (current && actions_.Visible(ActionId::kCut)) current->Cut();
      return;
    case ActionId::kPaste:
      if (current) current->Paste();
      return;
    case ActionId::kZoomIn:
      // NextZoomLevel steps from the current level, up for true and down for false.
      if (crm_) crm_->SetZoomLevel(engine::NextZoomLevel(crm_->ZoomLevel(), true));
      return;
    case ActionId::kZoomOut:
      if (crm_) crm_->SetZoomLevel(engine::NextZoomLevel(crm_->ZoomLevel(), false));
      return;
    case ActionId::kResetZoom:
      if (crm_) crm_->SetZoomLevel(engine::kDefaultZoomLevel);
      return;
    case ActionId::kAbout:
      if (PublicationScripts* scripts = Scripts()) scripts->CallProcInUnit("global.zvx", "ZVShowaboutdlg", {""});
      return;
    case ActionId::kExitApp:
      return Exit1Click();
  }
}

// Opens the HomePage publication variable, or fnf.htm when it is unset.
void Tfview::OpenHomePage() { OpenPage(host_.Variables().GetPubVariable("HomePage", "fnf.htm"), ""); }

void Tfview::ShowFindDialog() {
  // The dialog is created once and kept. If creation yields nothing, nothing shows and the next
  // call tries again.
  if (!find_dialog_) find_dialog_ = application_.CreateFindDialog(*form_, find_events_);
  if (find_dialog_) find_dialog_->Show();
}

void Tfview::FindDialog1Find(const ui::FindRequest& request) {
  if (!crm_) return;
  engine::FindOptions options;
  options.forward = request.down;
  options.match_case = request.match_case;
  options.find_next = true;  // the same text again goes on from the last match
  crm_->Find(request.text, options);
}

void Tfview::FindDialog1Close() {
  // Once the application is terminating, the engine is not touched.
  if (application_.IsTerminating() || !crm_) return;
  crm_->StopFinding(true);
}

// The panel's visibility toggles even without a main browser. The engine's tools are attached to
// the area or closed only when crm_ exists.
void Tfview::ShowDevTools() {
  ui::WindowPanels& panels = form_->Panels();
  const bool visible = !panels.DevToolsVisible();
  panels.SetDevToolsVisible(visible);
  if (!crm_) return;
  if (visible) {
    crm_->ShowDevToolsIn(panels.DevToolsArea());
  } else {
    crm_->CloseDevTools();
  }
}

}  // namespace kestrune
