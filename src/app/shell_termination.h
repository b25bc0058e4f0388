// Ending the shell on a termination signal as at the end of the user's session: the main
// window is to close without asking scripts, the main loop ends and the main routine closes
// the publication.
#pragma once

#include "platform/ui/ui.h"

namespace kestrune {

class Tfview;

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

 private:
  ui::Application* application_ = nullptr;
  Tfview* window_ = nullptr;
  int requests_ = 0;
};

}  // namespace kestrune
