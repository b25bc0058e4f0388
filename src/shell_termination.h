// Ending the shell on a termination signal as at the end of the user's session: the main
// window closes without asking scripts, which closes the publication and ends the main loop.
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
  // The first request closes the main window (or, before there is one, ends the main loop so
  // the start stops); a later one ends the main loop at once, and the main routine still
  // closes the publication.
  void Request();
  bool requested() const { return requests_ > 0; }

 private:
  ui::Application* application_ = nullptr;
  Tfview* window_ = nullptr;
  int requests_ = 0;
};

}  // namespace kestrune
