// The GTK 3 back end of the UI layer. Needs an X server (DISPLAY); tests run it under Xvfb.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/ui.h"

namespace kestrune::ui {

// Initialises GTK on the calling thread, which becomes the main thread. Throws Error when no
// display can be opened.
std::unique_ptr<Application> CreateGtkApplication();

// From now on SIGTERM, SIGINT and SIGHUP (how a desktop session, a terminal or a service manager
// asks a program to end) no longer end the process by themselves: each one runs on_signal on
// the main thread, from the main loop. Main thread only; a later call replaces the handler.
void OnTerminationSignals(std::function<void(int signal)> on_signal);
// Also reports every termination signal to on_signal_now at once, on a thread of its own, so
// that a signal is heard while the main thread is busy (a close that waits for PHP).
void OnTerminationSignalsAtOnce(std::function<void(int signal)> on_signal_now);

}  // namespace kestrune::ui
