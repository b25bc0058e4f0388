// Termination signals delivered to the GTK main loop instead of ending the process.
#include <glib-unix.h>
#include <signal.h>

#include "platform/ui/gtk_ui.h"

namespace kestrune::ui {

namespace {

struct SignalHandler {
  std::function<void(int)> on_signal;
  bool installed = false;
};

SignalHandler& Handler() {
  static SignalHandler handler;  // lives until the process ends, like the signal sources
  return handler;
}

gboolean OnSignal(gpointer data) {
  const int signal_number = GPOINTER_TO_INT(data);
  if (Handler().on_signal) Handler().on_signal(signal_number);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void OnTerminationSignals(std::function<void(int signal)> on_signal) {
  SignalHandler& handler = Handler();
  handler.on_signal = std::move(on_signal);
  if (handler.installed) return;
  handler.installed = true;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal_number, &OnSignal, GINT_TO_POINTER(signal_number));
}

}  // namespace kestrune::ui
