// Termination signals turned into the close of the main window.
#include "app/shell_termination.h"

#include "platform/ui/gtk_ui.h"
#include "windows/main_window.h"

namespace kestrune {

void ShellTermination::Watch(ui::Application& application) {
  application_ = &application;
  ui::OnTerminationSignals([this](int) { Request(); });
}

void ShellTermination::SetMainWindow(Tfview* window) {
  window_ = window;
  if (window_ && requests_ > 0) window_->SetNeedsToBeClosed(true);
}

void ShellTermination::Request() {
  ++requests_;
  // As at the end of the user's session the window closes without asking scripts; the loop
  // ends first, which also answers a dialog still open (a save dialog then cancels its download
  // while the browser still exists), and the main routine closes the publication, the browser
  // and the window in its order.
  if (window_) window_->SetNeedsToBeClosed(true);
  if (application_) application_->Quit();
}

}  // namespace kestrune
