// The desktop's user-interface hooks.
#include "runtime/desktop_ui_hooks.h"

#include "runtime/pub_manager.h"
#include "runtime/startup_progress.h"

namespace kestrune {

// Empty text while there is no main window; the setter below likewise does nothing then.
std::string DesktopUiHooks::StatusPaneText() const {
  return main_window_ ? main_window_->Status().Text() : std::string();
}

void DesktopUiHooks::SetStatusPaneText(const std::string& text) {
  if (main_window_) main_window_->Status().SetText(text);
}

// Off the main thread, the message is copied into a task posted to the main thread, which calls
// this method again there; `this` must outlive that task.
void DesktopUiHooks::ShowException(const std::string& message) {
  if (!application_.IsMainThread()) {
    application_.Post([this, message] { ShowException(message); });
    return;
  }
  ui::MessageBoxRequest request;
  request.text = message;
  request.kind = ui::MessageKind::kError;
  request.buttons = ui::MessageButtons::kOk;
  application_.ShowMessageBox(request);
}

void DesktopUiHooks::ReportStartupProgress(int percent) { SetStartupProgress(percent); }

void DesktopUiHooks::CreateSplash() {
  // Without a publication manager the request is dropped.
  if (PubManager != nullptr) PubManager->CreateSplash();
}

// False when no activation callback is set, otherwise the callback's answer.
bool DesktopUiHooks::ActivateCurrentHtmlDialog() { return activate_html_dialog_ && activate_html_dialog_(); }

}  // namespace kestrune
