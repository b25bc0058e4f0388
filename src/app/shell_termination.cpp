// Termination signals turned into the close of the main window.
#include "app/shell_termination.h"

#include <string_view>

#include "platform/os/system/standard_error.h"
#include "platform/ui/gtk_ui.h"
#include "publication/pub_manager.h"
#include "windows/main_window/main_window.h"

namespace kestrune {

void ShellTermination::Watch(ui::Application& application) {
  application_ = &application;
  ui::OnTerminationSignals([this](int) { Request(); });
  ui::OnTerminationSignalsAtOnce([this](int) { HeardAtOnce(); });
}

void ShellTermination::SetPublication(TZVPubManager* manager) {
  std::lock_guard lock(publication_mutex_);
  publication_ = manager;
}

void ShellTermination::HeardAtOnce() {
  const int heard = ++signals_heard_;
  // Plain writes: this runs beside the main thread, which may hold any lock of the streams.
  if (heard == 1) {
    constexpr std::string_view kClosing =
        "kestrune: closing; pages that are still running may take a while (a second signal ends them at once)\n";
    os::WriteToStandardError(kClosing);
    return;
  }
  constexpr std::string_view kEnding = "kestrune: ending the PHP processes now\n";
  os::WriteToStandardError(kEnding);
  EndPhpProcesses();
}

void ShellTermination::EndPhpProcesses() {
  std::lock_guard lock(publication_mutex_);
  if (!publication_) return;
  publication_->KillPHPProcesses();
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
  // and the window in its order. No box the close would show (a failed save) waits for anyone.
  if (window_) window_->SetNeedsToBeClosed(true);
  if (application_) application_->QuitWithoutQuestions();
}

}  // namespace kestrune
