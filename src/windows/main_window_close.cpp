// The main window's closing order: the tray may turn a close into hiding, the script is asked
// once, popup windows close first, then the main browser is asked to close (its page may still
// ask to stay), the window hides, frees the browser's host area, waits a bounded time for the
// engine to report the browser gone, and only then closes and ends the loop.
#include <exception>

#include "publication/pub_manager.h"
#include "windows/main_window.h"

namespace kestrune {

bool Tfview::OnCloseQuery() {
  if (!needs_to_be_closed_) {
    if (spTrayIcon1.enabled && spTrayIcon1.tag == 1 && TrayShown()) {
      form_->Hide();  // lives on in the tray
      return false;
    }
    if (!FCanClose && !close_agreed_) {
      bool agreed = true;
      if (PublicationScripts* scripts = Scripts()) {
        try {
          agreed = scripts->CallBoolFunc(ScriptUnit::kUser, "OnWindowCloseQuery", {WindowName}, false, true);
        } catch (const std::exception& error) {
          manager_.WriteDebugLog(std::string("OnWindowCloseQuery: ") + error.what());
          agreed = true;  // a failing script never keeps the window
        }
      }
      if (!agreed) return false;
      // Remembered for the rest of this close: the re-entries after the popups and the
      // browser have gone do not ask again.
      close_agreed_ = true;
    }
  }
  FClosingChildren = true;
  if (ChildForms.count && ChildForms.count() > 0) {
    // Each popup reports its end; after the last one the window is closed again.
    if (ChildForms.close_all) ChildForms.close_all();
    return false;
  }
  if (FCanClose) return true;
  if (!crm_) {
    FCanClose = true;  // no browser to wait for
    return true;
  }
  if (!browser_closing_) {
    // Asked again while the page's leave question kept it: the page is asked once more.
    FClosingMainForm = true;
    crm_->Close(needs_to_be_closed_);
  }
  return false;
}

engine::CloseAction Tfview::OnClose(engine::Browser& browser) {
  if (&browser != crm_ || releasing_browser_ || closed_) return engine::CloseAction::kClose;
  browser_closing_ = true;
  FClosingMainForm = true;
  form_->Hide();
  if (!close_wait_) {
    close_wait_ = application_.CreateTimer(kBrowserCloseWaitMs, [this] { BrowserCloseTimedOut(); });
  }
  close_wait_->Start();
  form_->PostMessage(ui::kMsgFreeWindowParent);
  return engine::CloseAction::kDelay;
}

void Tfview::OnBeforeClose(engine::Browser& browser) {
  if (CurBrowser == &browser) CurBrowser = nullptr;
  if (crm_ != &browser) return;
  crm_ = nullptr;
  if (releasing_browser_ || closed_) return;
  FCanClose = true;
  if (close_wait_) close_wait_->Stop();
  form_->PostMessage(ui::kMsgClose);
}

bool Tfview::HandleCloseMessage(const ui::Message& message) {
  switch (message.id) {
    case ui::kMsgFreeWindowParent:
      // Destroys the browser's view; the engine then reports the browser gone.
      if (form_->BrowserHost()) form_->FreeBrowserHost();
      return true;
    case ui::kMsgClose:
      if (!closed_) form_->Close();
      return true;
    case ui::kMsgShowPendingJsDialog:
      ShowPendingJSDialog();
      return true;
    default:
      return false;
  }
}

void Tfview::BrowserCloseTimedOut() {
  if (close_wait_) close_wait_->Stop();
  if (closed_ || FCanClose) return;
  manager_.WriteDebugLog("the main browser was not reported closed within " + std::to_string(kBrowserCloseWaitMs) +
                         " ms; the window closes without it");
  FCanClose = true;
  form_->Close();
}

void Tfview::QueryEndSession() {
  if (!needs_to_be_closed_) marked_by_session_query_ = true;
  needs_to_be_closed_ = true;
}

void Tfview::CancelEndSession() {
  if (!marked_by_session_query_ || closed_ || FClosingMainForm) return;
  marked_by_session_query_ = false;
  needs_to_be_closed_ = false;
}

void Tfview::EndSession() {
  marked_by_session_query_ = false;
  needs_to_be_closed_ = true;
  form_->PostMessage(ui::kMsgClose);
}

void Tfview::OnClose() {
  needs_to_be_closed_ = true;
  FClosingMainForm = true;
  timers_.StopAll();
  if (close_wait_) close_wait_->Stop();
  application_.ProcessPendingWork();
  application_.ProcessPendingWork();
  if (PublicationScripts* scripts = Scripts()) {
    try {
      scripts->CallProc(ScriptUnit::kUser, "OnCloseWindow", {WindowName}, false);
      scripts->CallProc(ScriptUnit::kMain, "CloseWindow", {WindowName}, false);
    } catch (const std::exception& error) {
      manager_.WriteDebugLog(std::string("closing events: ") + error.what());
    }
  }
  application_.ProcessPendingWork();
  ReleaseBrowser();
  {
    std::lock_guard lock(FJSDialogInfoCS);
    FPendingDlg = false;
    FCallback.reset();
  }
  closed_ = true;
  if (hooks_.closed) hooks_.closed();
  Terminate();
}

void Tfview::ReleaseBrowser() {
  releasing_browser_ = true;
  if (crm_) crm_->Close(true);  // OnBeforeClose forgets it
  if (form_ && form_->BrowserHost()) form_->FreeBrowserHost();
  crm_ = nullptr;
  CurBrowser = nullptr;
  releasing_browser_ = false;
}

}  // namespace kestrune
