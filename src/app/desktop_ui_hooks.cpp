// The desktop's user-interface hooks.
#include "app/desktop_ui_hooks.h"

#include "app/startup_progress.h"
#include "publication/pub_manager.h"

namespace kestrune {

// All four window accessors require the main thread, where the pointer is set and read; a null
// pointer means there is no window.
void DesktopUiHooks::SetMainWindow(ui::Window* window) {
  application_.main_thread().Require();
  main_window_ = window;
}

bool DesktopUiHooks::HasMainWindow() const {
  application_.main_thread().Require();
  return main_window_ != nullptr;
}

std::string DesktopUiHooks::StatusPaneText() const {
  application_.main_thread().Require();
  // With no window the text reads as empty, and setting it does nothing.
  return main_window_ ? main_window_->Status().Text() : std::string();
}

void DesktopUiHooks::SetStatusPaneText(const std::string& text) {
  application_.main_thread().Require();
  if (main_window_) main_window_->Status().SetText(text);
}

namespace {

void ShowErrorBox(ui::Application& application, const std::string& message) {
  ui::MessageBoxRequest request;
  request.text = message;
  // A box without a title says nothing of whose error it is.
  request.caption = PubManager != nullptr ? PubManager->ApplicationTitle() : std::string("Error");
  request.kind = ui::MessageKind::kError;
  request.buttons = ui::MessageButtons::kOk;
  application.ShowMessageBox(request);
}

}  // namespace

// This can be called from any thread: from another thread the box is posted to the main thread
// with its own copy of the message, since the caller's string may be gone by the time it runs.
void DesktopUiHooks::ShowException(const std::string& message) {
  if (application_.main_thread().IsCurrent()) {
    ShowErrorBox(application_, message);
  } else {
    // The application outlives these hooks; the box needs nothing else.
    application_.Post([&application = application_, message] { ShowErrorBox(application, message); });
  }
}

void DesktopUiHooks::ReportStartupProgress(int percent) { SetStartupProgress(percent); }

void DesktopUiHooks::CreateSplash() {
  if (PubManager != nullptr) CreateStartupSplash(*PubManager);
}

void DesktopUiHooks::ShowSplash(bool visible) { ShowStartupSplash(visible); }

// The qualified name calls the free function; without the qualifier it would name this member and
// call itself.
void DesktopUiHooks::HideStartupProgress() { kestrune::HideStartupProgress(); }

void DesktopUiHooks::DestroySplash() { DestroyStartupSplash(); }

// This is false when no activation callback is set; otherwise it is the callback's own answer.
bool DesktopUiHooks::ActivateCurrentHtmlDialog() { return activate_html_dialog_ && activate_html_dialog_(); }

}  // namespace kestrune
