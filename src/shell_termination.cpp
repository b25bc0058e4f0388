// Termination signals turned into the close of the main window.
#include "shell_termination.h"

#include "platform/ui/gtk_ui.h"
#include "windows/main_window.h"

namespace kestrune {

void ShellTermination::Watch(ui::Application& application) {
  application_ = &application;
  ui::OnTerminationSignals([this](int) { Request(); });
}

void ShellTermination::SetMainWindow(Tfview* window) {
  window_ = window;
  // A request that came before the window marks it to close.
  if (window_ && requests_ > 0) window_->SetNeedsToBeClosed(true);
}

void ShellTermination::Request() {
  ++requests_;
  // Only the first request, with an open window, goes through the window's close; a later one, or
  // one with no open window, quits the main loop.
  if (requests_ == 1 && window_ && !window_->IsClosed()) {
    window_->Exit1Click();
    return;
  }
  if (application_) application_->Quit();
}

}  // namespace kestrune
