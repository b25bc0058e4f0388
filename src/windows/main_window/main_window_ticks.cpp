// The ticks of the main window's other timers: status reset, splash, the user's timer event,
// bringing the window back, and the end of the temporary-file retries.
#include "windows/main_window/main_window.h"
#include "windows/window_host.h"

namespace kestrune {

void Tfview::OnTimerTick(std::string_view name) {
  if (name == "ticbip") return ticbipTimer();
  if (name == "ticstart") return ticstartTimer();
  if (name == "ticuser") return ticuserTimer();
  if (name == "ticprev") return ticprevTimer();
  if (name == "tic") {
    timers_.Get("tic").Stop();
    form_->Status().SetText(def_status_);
    return;
  }
  if (name == "ticfiles") {
    file_cant_be_deleted_ = true;
    timers_.Get("ticfiles").Stop();
    return;
  }
  if (name == "ticdpi") return ticdpiTimer();
  if (name == "ticinitfocus") return ticinitfocusTimer();
  // ticsplash.
  timers_.Get(name).Stop();
}

void Tfview::StartFilesTimer() { timers_.Get("ticfiles").Start(); }

void Tfview::ticuserTimer() {
  PublicationScripts* scripts = Scripts();
  if (scripts && scripts->CallBoolFunc(ScriptUnit::kUser, "OnTimer", {"Timer1"}, false, false)) {
    timers_.Get("ticuser").Stop();
  }
}

void Tfview::ticprevTimer() {
  timers_.Get("ticprev").Stop();
  application_.ProcessPendingWork();
  if (closed_) return;
  // The UI layer cannot tell the foreground window: bring this one forward when it is not shown.
  if (!form_->IsVisible()) form_->Show();
  form_->BringToFront();
}

}  // namespace kestrune
