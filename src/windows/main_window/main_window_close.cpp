// The main window's closing order: the tray may turn a close into hiding, the script is asked
// once, popup windows close first, then the main browser is asked to close (its page may still
// ask to stay), the window hides, frees the browser's host area, waits a bounded time for the
// engine to report the browser gone, and only then closes and ends the loop.
#include <exception>

#include "windows/main_window/main_window.h"
#include "windows/window_host.h"

namespace kestrune {

bool Tfview::OnCloseQuery() {
  if (!needs_to_be_closed_) {
    if (tray_icon_state_.enabled && tray_icon_state_.tag == 1 && TrayShown()) {
      form_->Hide();  // lives on in the tray
      return false;
    }
    if (!can_close_ && !close_agreed_) {
      bool agreed = true;
      if (PublicationScripts* scripts = Scripts()) {
        try {
          agreed = scripts->CallBoolFunc(ScriptUnit::kUser, "OnWindowCloseQuery", {window_name_}, false, true);
        } catch (const std::exception& error) {
          host_.WriteDebugLog(std::string("OnWindowCloseQuery: ") + error.what());
          agreed = true;  // a failing script never keeps the window
        }
      }
      if (!agreed) return false;
      // Remembered for the rest of this close: the re-entries after the popups and the
      // browser have gone do not ask again.
      close_agreed_ = true;
    }
  }
  closing_children_ = true;
  if (child_forms_access_.count && child_forms_access_.count() > 0) {
    // Each popup reports its end; after the last one the window is closed again.
    if (child_forms_access_.close_all) child_forms_access_.close_all();
    return false;
  }
  if (can_close_) return true;
  if (!crm_) {
    can_close_ = true;  // no browser to wait for
    return true;
  }
  if (!browser_closing_) {
    closing_main_form_ = true;
    crm_->Close(needs_to_be_closed_);
    // Not gone yet: the page may ask its leave question, and the engine never reports a
    // "Stay". The window is open again until the page lets go (BrowserClosing marks the close then),
    // and a later close the person asks for is a new one, asked of the script again.
    if (!browser_closing_) {
      close_agreed_ = false;
      closing_children_ = false;
      closing_main_form_ = false;
    }
  }
  return false;
}

engine::CloseAction Tfview::BrowserClosing(engine::Browser& browser) {
  if (&browser != crm_ || releasing_browser_ || closed_) return engine::CloseAction::kClose;
  browser_closing_ = true;
  closing_main_form_ = true;
  closing_children_ = true;  // no popup opens while the browser goes
  form_->Hide();
  if (!close_wait_) {
    close_wait_ = application_.CreateTimer(kBrowserCloseWaitMs, [this] { BrowserCloseTimedOut(); });
  }
  close_wait_->Start();
  form_->PostMessage(ui::kMsgFreeWindowParent);
  return engine::CloseAction::kDelay;
}

void Tfview::BrowserClosed(engine::Browser& browser) {
  if (crm_ != &browser) return;
  crm_ = nullptr;
  if (releasing_browser_ || closed_) return;
  can_close_ = true;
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
  if (closed_ || can_close_) return;
  host_.WriteDebugLog("the main browser was not reported closed within " + std::to_string(kBrowserCloseWaitMs) +
                      " ms; the window closes without it");
  can_close_ = true;
  form_->Close();
}

void Tfview::QueryEndSession() {
  if (!needs_to_be_closed_) marked_by_session_query_ = true;
  needs_to_be_closed_ = true;
}

void Tfview::CancelEndSession() {
  if (!marked_by_session_query_ || closed_ || closing_main_form_) return;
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
  closing_main_form_ = true;
  timers_.StopAll();
  if (close_wait_) close_wait_->Stop();
  application_.ProcessPendingWork();
  application_.ProcessPendingWork();
  if (PublicationScripts* scripts = Scripts()) {
    try {
      scripts->CallProc(ScriptUnit::kUser, "OnCloseWindow", {window_name_}, false);
      scripts->CallProc(ScriptUnit::kMain, "CloseWindow", {window_name_}, false);
    } catch (const std::exception& error) {
      host_.WriteDebugLog(std::string("closing events: ") + error.what());
    }
  }
  application_.ProcessPendingWork();
  ReleaseBrowser();
  js_dialog_.Clear();
  closed_ = true;
  if (hooks_.closed) hooks_.closed();
  Terminate();
}

void Tfview::ReleaseBrowser() {
  releasing_browser_ = true;
  if (crm_) crm_->Close(true);  // BrowserClosed forgets it
  if (form_ && form_->BrowserHost()) form_->FreeBrowserHost();
  crm_ = nullptr;
  browser_client_.ForgetCurrentBrowser();
  releasing_browser_ = false;
}

}  // namespace kestrune
