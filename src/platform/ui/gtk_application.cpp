// The GTK 3 application: the main loop, the posted-work queue, timers and message boxes.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "platform/ui/gtk_internal.h"
#include "platform/ui/gtk_native.h"
#include "platform/ui/gtk_ui.h"

namespace kestrune::ui {

namespace {

// A repeating timer on the default GLib main context; its fields live in a shared State, and the
// GLib source holds only a weak_ptr to it, so a timeout that fires after the timer object is gone
// finds nothing and ends itself.
class GtkUiTimer final : public Timer {
 public:
  // Shared between the timer and its pending timeout: source is the id of the GLib timeout
  // currently serving the timer, 0 when none, and Tick compares it with its own id to tell a stale
  // source from the live one.
  struct State {
    GtkUiApplication* application;
    int interval;
    bool running = false;
    guint source = 0;
    std::function<void()> on_tick;
  };

  // Intervals below 1 ms are raised to 1, so 0 or a negative value gives a 1 ms timer.
  GtkUiTimer(GtkUiApplication& application, int interval, std::function<void()> on_tick)
      : state_(std::make_shared<State>(State{&application, std::max(1, interval), false, 0, std::move(on_tick)})) {}
  // A Tick running at this moment still holds its own shared_ptr from lock(), so State outlives
  // this destructor until that tick returns.
  ~GtkUiTimer() override { Stop(); }

  // A running timer is restarted so the new interval counts from now; a stopped one only records
  // it for the next Start.
  void SetInterval(int milliseconds) override {
    state_->interval = std::max(1, milliseconds);
    if (state_->running) {
      Stop();
      Start();
    }
  }
  int Interval() const override { return state_->interval; }
  void Start() override {
    // Start on a running timer does nothing, so repeated calls never add a second source.
    if (state_->running) return;
    state_->running = true;
    // Each source gets its own heap weak_ptr, deleted by DropWeak when GLib destroys the source,
    // whether Stop removes it or Tick returns G_SOURCE_REMOVE.
    state_->source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(state_->interval), &Tick,
                                        new std::weak_ptr<State>(state_), &DropWeak);
  }
  void Stop() override {
    state_->running = false;
    // Callable on a stopped timer: with source 0 nothing is removed.
    if (state_->source != 0) g_source_remove(state_->source);
    state_->source = 0;
  }
  bool IsRunning() const override { return state_->running; }

 private:
  static void DropWeak(gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }
  static gboolean Tick(gpointer data) {
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    guint self = g_source_get_id(g_main_current_source());
    // A source that no longer matches state->source was replaced by a Stop and Start (for example
    // through SetInterval), so it ends instead of ticking alongside the new one.
    if (!state || state->source != self) return G_SOURCE_REMOVE;
    auto on_tick = state->on_tick;  // the tick may stop, restart or destroy its timer
    try {
      on_tick();
    } catch (const std::exception& error) {
      state->application->ReportFromLoop(error.what());
    }
    // Checked again after the tick: if the handler stopped or restarted the timer, source no
    // longer equals self and this source ends.
    if (state->source != self) return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
  }

  std::shared_ptr<State> state_;
};

}  // namespace

// The wake-up handler given to main_thread_ schedules an idle Drain carrying a weak_ptr to the
// core; Drain runs the queue only if the core still exists and its application pointer is still
// set.
GtkUiApplication::GtkUiApplication()
    : core_(std::make_shared<QueueCoreHolder>()), main_thread_([weak = std::weak_ptr<QueueCoreHolder>(core_)] {
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkUiApplication::Drain, new std::weak_ptr<QueueCoreHolder>(weak),
                        [](gpointer data) { delete static_cast<std::weak_ptr<QueueCoreHolder>*>(data); });
      }) {
  core_->application = this;
  loop_.reset(g_main_loop_new(nullptr, FALSE));
}

GtkUiApplication::~GtkUiApplication() {
  // Cleared first, so a Drain still pending in GLib finds no application and runs nothing.
  core_->application = nullptr;
  main_thread_.Close();
}

// One idle call per wake-up: it runs the queued work and always removes itself.
gboolean GtkUiApplication::Drain(gpointer data) {
  auto core = static_cast<std::weak_ptr<QueueCoreHolder>*>(data)->lock();
  if (core && core->application) core->application->RunQueued();
  return G_SOURCE_REMOVE;
}

// After an exception is reported, RunPending is called again, and the loop ends only when it
// returns normally.
void GtkUiApplication::RunQueued() {
  for (;;) {
    try {
      main_thread_.RunPending();
      return;
    } catch (const std::exception& error) {
      ReportError(error.what());
    }
  }
}

void GtkUiApplication::Run() {
  main_thread_.Require();
  // A Quit that came before Run makes Run return at once, so a quit requested before the loop
  // starts is not lost.
  if (terminating_.load()) return;
  g_main_loop_run(loop_.get());
}

// Callable from any thread. Answering each open dialog with DELETE_EVENT makes its gtk_dialog_run
// return, so nested modal loops unwind; that step touches widgets, so off the main thread it is
// posted.
void GtkUiApplication::Quit() {
  terminating_.store(true);
  g_main_loop_quit(loop_.get());
  auto close_boxes = [this] {
    // Iterates over a copy, so changes to open_dialogs_ while the responses are delivered do not
    // disturb the loop.
    for (GtkWidget* dialog : std::vector<GtkWidget*>(open_dialogs_))
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  };
  if (main_thread_.IsCurrent()) {
    close_boxes();
  } else {
    Post(close_boxes);
  }
}

void GtkUiApplication::QuitWithoutQuestions() {
  // With no_questions_ set, RunModalDialog answers every later box as closed without showing it.
  no_questions_.store(true);
  Quit();
}

// Drains queued work, dispatches at most 10000 ready GLib events without blocking, then drains
// again for work those events posted; the cap bounds the call when sources keep becoming ready.
void GtkUiApplication::ProcessPendingWork() {
  main_thread_.Require();
  RunQueued();
  for (int round = 0; round < 10000 && g_main_context_pending(nullptr); ++round) {
    g_main_context_iteration(nullptr, FALSE);
  }
  RunQueued();
}

// Returns true as soon as done() holds, tested after each drain, and false once the timeout has
// passed; each iteration blocks until some source fires, at most about 20 ms thanks to the
// heartbeat, so a 100 ms timeout with done() never true runs roughly five rounds.
bool GtkUiApplication::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  main_thread_.Require();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A short heartbeat wakes the loop, so a condition set by another thread without posting is
  // seen soon too.
  guint heartbeat = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool result = false;
  for (;;) {
    RunQueued();
    if (done()) {
      result = true;
      break;
    }
    // The deadline is tested before blocking, so a zero timeout still runs the queue and tests
    // done() once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(heartbeat);
  return result;
}

gint GtkUiApplication::RunModalDialog(GtkWidget* dialog) {
  main_thread_.Require();
  // The dialog is never shown then and the caller sees a closed box; otherwise it is listed in
  // open_dialogs_ while it runs so Quit can close it.
  if (no_questions_.load()) return GTK_RESPONSE_DELETE_EVENT;
  open_dialogs_.push_back(dialog);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::erase(open_dialogs_, dialog);
  return response;
}

std::unique_ptr<Timer> GtkUiApplication::CreateTimer(int interval_ms, std::function<void()> on_tick) {
  return std::make_unique<GtkUiTimer>(*this, interval_ms, std::move(on_tick));
}

namespace {

GtkMessageType MessageTypeOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::kInformation:
      return GTK_MESSAGE_INFO;
    case MessageKind::kWarning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::kError:
      return GTK_MESSAGE_ERROR;
    case MessageKind::kQuestion:
      return GTK_MESSAGE_QUESTION;
  }
  // A value outside the listed kinds falls back to an information box.
  return GTK_MESSAGE_INFO;
}

// The box above every window, modal to its owner and centred on it when it has one.
GtkWidget* NewMessageDialog(MessageKind kind, GtkButtonsType buttons, const std::string& text,
                            const std::string& caption, Window* owner) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, MessageTypeOf(kind), buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  if (GtkWidget* native = owner ? NativeWindow(*owner) : nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(native));
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  }
  return dialog;
}

void NoteUnshownBox(const std::string& caption, const std::string& text) {
  // An empty caption leaves out the "caption: " part, giving only the text on one stderr line.
  std::string line =
      "kestrune: a box not shown as the program ends: " + (caption.empty() ? "" : caption + ": ") + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

MessageResult GtkUiApplication::ShowMessageBox(const MessageBoxRequest& request) {
  // GTK has no stock Yes/No/Cancel set, so that case starts from GTK_BUTTONS_NONE and its three
  // buttons are added below.
  GtkButtonsType buttons = request.buttons == MessageButtons::kYesNo         ? GTK_BUTTONS_YES_NO
                           : request.buttons == MessageButtons::kOkCancel    ? GTK_BUTTONS_OK_CANCEL
                           : request.buttons == MessageButtons::kYesNoCancel ? GTK_BUTTONS_NONE
                                                                             : GTK_BUTTONS_OK;
  GtkWidget* dialog = NewMessageDialog(request.kind, buttons, request.text, request.caption, request.owner);
  if (request.buttons == MessageButtons::kYesNoCancel) {
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Yes", GTK_RESPONSE_YES, "_No", GTK_RESPONSE_NO, "_Cancel",
                           GTK_RESPONSE_CANCEL, nullptr);
  }
  // Not shown once the program ends for a signal; what it says must not be lost.
  if (no_questions_.load()) NoteUnshownBox(request.caption, request.text);
  // gtk_dialog_run serves the default main context, so posted work keeps running meanwhile.
  gint response = RunModalDialog(dialog);
  gtk_widget_destroy(dialog);
  switch (response) {
    case GTK_RESPONSE_YES:
      return MessageResult::kYes;
    case GTK_RESPONSE_NO:
      return MessageResult::kNo;
    case GTK_RESPONSE_OK:
      return MessageResult::kOk;
    default:
      // Closing the box: No where No is the only way out, Cancel where there is one.
      return request.buttons == MessageButtons::kYesNo ? MessageResult::kNo
             : request.buttons == MessageButtons::kOkCancel || request.buttons == MessageButtons::kYesNoCancel
                 ? MessageResult::kCancel
                 : MessageResult::kOk;
  }
}

int GtkUiApplication::ShowChoiceBox(const ChoiceBoxRequest& request) {
  GtkWidget* dialog = NewMessageDialog(request.kind, GTK_BUTTONS_NONE, request.text, request.caption, request.owner);
  std::vector<MessageChoice> choices = request.choices;
  // A request without choices still gets one OK button, returning 1.
  if (choices.empty()) choices.push_back({"_OK", 1});
  // Each button answers with its index: GTK's own response numbers are negative, so the two
  // never meet, and any result the caller chose (0 among them) stays the caller's.
  for (size_t i = 0; i < choices.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), choices[i].label.c_str(), static_cast<gint>(i));
  // close_result is returned when the box is closed, including by Quit or when no_questions_
  // suppresses it.
  int answer = request.close_result;
  if (no_questions_.load()) NoteUnshownBox(request.caption, request.text);
  for (;;) {
    const gint response = RunModalDialog(dialog);
    // Negative responses (closing, Quit's DELETE_EVENT) and out-of-range ones leave answer at
    // close_result.
    if (response < 0 || static_cast<size_t>(response) >= choices.size()) break;  // closed
    // A choice whose result is 0 does not end the box: it runs again, unless the program is
    // terminating, when that 0 is returned; with choices {"Retry",0} and {"Stop",2}, Retry keeps
    // the box up and Stop returns 2.
    if (choices[static_cast<size_t>(response)].result == 0 && !terminating_.load()) continue;
    answer = choices[static_cast<size_t>(response)].result;
    break;
  }
  gtk_widget_destroy(dialog);
  return answer;
}

std::unique_ptr<Application> CreateGtkApplication() {
  // gtk_init_check reports a missing display by returning false instead of exiting, so the failure
  // becomes an Error the caller can handle.
  if (!gtk_init_check(nullptr, nullptr)) {
    throw Error("The display cannot be opened (is DISPLAY set and an X server running?).");
  }
  return std::make_unique<GtkUiApplication>();
}

}  // namespace kestrune::ui
