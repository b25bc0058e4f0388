// Termination signals delivered to the GTK main loop instead of ending the process.
#include <glib-unix.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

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

// Set once, before the thread that calls it starts.
std::function<void(int)>& AtOnceHandler() {
  static std::function<void(int)> handler;
  return handler;
}

gboolean OnSignal(gpointer data) {
  const int signal_number = GPOINTER_TO_INT(data);
  if (Handler().on_signal) Handler().on_signal(signal_number);
  return G_SOURCE_CONTINUE;
}

gboolean OnSignalAtOnce(gpointer data) {
  if (const auto& handler = AtOnceHandler()) handler(GPOINTER_TO_INT(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

void OnTerminationSignalsAtOnce(std::function<void(int signal)> on_signal_now) {
  static std::once_flag started;
  AtOnceHandler() = std::move(on_signal_now);
  std::call_once(started, [] {
    // A context of its own, run by a thread that lives as long as the process (as the signal
    // sources of the main context do).
    GMainContext* context = g_main_context_new();
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      g_autoptr(GSource) source = g_unix_signal_source_new(signal_number);
      g_source_set_callback(source, &OnSignalAtOnce, GINT_TO_POINTER(signal_number), nullptr);
      g_source_attach(source, context);
    }
    std::thread([context] {
      for (;;) g_main_context_iteration(context, TRUE);
    }).detach();
  });
}

void OnTerminationSignals(std::function<void(int signal)> on_signal) {
  SignalHandler& handler = Handler();
  handler.on_signal = std::move(on_signal);
  if (handler.installed) return;
  handler.installed = true;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal_number, &OnSignal, GINT_TO_POINTER(signal_number));
}

}  // namespace kestrune::ui
