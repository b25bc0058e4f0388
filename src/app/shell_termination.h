// Ending the shell on a termination signal as at the end of the user's session: the main
// window is to close without asking scripts, the main loop ends and the main routine closes
// the publication.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/ui/ui.h"

namespace kestrune {

class Tfview;
class TZVPubManager;

class ShellTermination {
 public:
  // From now on SIGTERM, SIGINT and SIGHUP reach Request on the main thread.
  void Watch(ui::Application& application);
  // The main window once it exists, null once it is gone. A window that arrives after a
  // request is marked to close at once, so it is never shown.
  void SetMainWindow(Tfview* window);
  // Marks the main window to close without asking scripts and ends the main loop (answering
  // any dialog still open); the main routine then closes the publication and the window.
  // Before the window exists the start stops at the loop.
  void Request();
  bool requested() const { return requests_ > 0; }
  // The publication whose PHP processes a second signal ends at once; null once it is closed.
  void SetPublication(TZVPubManager* manager);
  // A signal as the signal thread hears it, whatever the main thread is doing: the first one
  // says that the shell closes, the second and every later one end the PHP processes at once,
  // so a close waiting for a slow page goes on (and saves the state file) without waiting.
  void HeardAtOnce();

 private:
  void EndPhpProcesses();

  ui::Application* application_ = nullptr;
  Tfview* window_ = nullptr;
  int requests_ = 0;
  std::atomic<int> signals_heard_{0};
  std::mutex publication_mutex_;
  TZVPubManager* publication_ = nullptr;  // under publication_mutex_
};

}  // namespace kestrune
