// The recording UI back end for tests.
#include "support/platform/ui/fake_ui.h"

#include <algorithm>

#include "base/error.h"
#include "platform/ui/window_port.h"

namespace kestrune::ui {

namespace {
// Turns a border style into the word SetBorder logs, e.g. kFixed gives "border fixed"; a value
// outside the three cases falls through to "?".
const char* BorderName(BorderStyle border) {
  switch (border) {
    case BorderStyle::kSizeable:
      return "sizeable";
    case BorderStyle::kFixed:
      return "fixed";
    case BorderStyle::kNone:
      return "none";
  }
  return "?";
}
}  // namespace

// Holds only an id: the interval, due time, running flag and callback live in the application's
// timers_ map under that id, which FireNextTimer also scans, and the destructor erases the entry
// so a freed timer is no longer found there.
class FakeTimer final : public Timer {
 public:
  FakeTimer(FakeApplication& application, int id) : application_(application), id_(id) {}
  ~FakeTimer() override { application_.timers_.erase(id_); }
  // Clamped to at least 1 ms, so each tick moves the due time forward; a running timer is
  // rescheduled from the current virtual time, e.g. at now 100 a new interval of 50 makes it due
  // at 150.
  void SetInterval(int milliseconds) override {
    auto& entry = application_.timers_.at(id_);
    entry.interval = std::max(1, milliseconds);
    if (entry.running) entry.due = application_.now_ms_ + entry.interval;
  }
  int Interval() const override { return application_.timers_.at(id_).interval; }
  // Starting a running timer keeps its due time instead of pushing it back; a stopped timer keeps
  // a stale due value, which is recomputed here from the current virtual time.
  void Start() override {
    auto& entry = application_.timers_.at(id_);
    if (entry.running) return;
    entry.running = true;
    entry.due = application_.now_ms_ + entry.interval;
  }
  void Stop() override { application_.timers_.at(id_).running = false; }
  bool IsRunning() const override { return application_.timers_.at(id_).running; }

 private:
  FakeApplication& application_;
  int id_;
};

// The window starts hidden and not closed, with the host area sized to the client area at origin
// 0,0, and it adds itself to the application's windows_ list.
FakeWindow::FakeWindow(FakeApplication& application, WindowEvents& events, const WindowOptions& options)
    : application_(application),
      events_(events),
      port_(std::make_shared<WindowMessagePort>(application, events)),
      title_(options.title),
      bounds_{0, 0, options.client_width, options.client_height},
      options_(options),
      border_(options.border),
      on_top_(options.stay_on_top) {
  host_ = std::make_unique<FakeHostArea>(Rect{0, 0, options.client_width, options.client_height});
  status_.SetVisible(options.with_status_pane);
  application_.windows_.push_back(this);
}

// The port is shared and can outlive the window, so it is detached first; the call log is copied
// into gone_window_calls_ so a test can still read it after the window is freed.
FakeWindow::~FakeWindow() {
  port_->Detach();
  auto& list = application_.windows_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  application_.gone_window_calls_.push_back(calls_);
}

void FakeWindow::SetTitle(const std::string& title) {
  title_ = title;
  calls_.push_back("title " + title);
}

// The host rectangle follows the new size at origin 0,0 and is skipped once FreeBrowserHost has
// released it; e.g. {10,20,640,480} logs "bounds 10,20 640x480".
void FakeWindow::SetBounds(const Rect& bounds) {
  bounds_ = bounds;
  if (host_) host_->SetClientRect(Rect{0, 0, bounds.width, bounds.height});
  calls_.push_back("bounds " + std::to_string(bounds.x) + "," + std::to_string(bounds.y) + " " +
                   std::to_string(bounds.width) + "x" + std::to_string(bounds.height));
}

// Keeps the current position; since it goes through SetBounds, it is logged as a "bounds" line.
void FakeWindow::SetClientSize(int width, int height) { SetBounds(Rect{bounds_.x, bounds_.y, width, height}); }

// Picks the area with the smallest squared distance from the point to its nearest pixel, 0 when
// inside, and the first area wins ties; e.g. area {0,0,100,100} and point (150,50) give dx = 150 -
// 99 = 51, dy = 0, distance 2601.
Rect FakeWindow::WorkAreaAt(int x, int y) const {
  if (work_areas_.empty()) return monitor_;
  const auto distance = [x, y](const Rect& area) {
    const int dx = x < area.x ? area.x - x : x >= area.x + area.width ? x - (area.x + area.width - 1) : 0;
    const int dy = y < area.y ? area.y - y : y >= area.y + area.height ? y - (area.y + area.height - 1) : 0;
    return static_cast<long>(dx) * dx + static_cast<long>(dy) * dy;
  };
  return *std::min_element(work_areas_.begin(), work_areas_.end(),
                           [&](const Rect& a, const Rect& b) { return distance(a) < distance(b); });
}

void FakeWindow::SetFullScreen(bool full_screen) {
  full_screen_ = full_screen;
  calls_.push_back(full_screen ? "full-screen on" : "full-screen off");
}

void FakeWindow::SetBorder(BorderStyle border) {
  border_ = border;
  calls_.push_back(std::string("border ") + BorderName(border));
}

void FakeWindow::SetStayOnTop(bool on_top) {
  on_top_ = on_top;
  calls_.push_back(on_top ? "on-top yes" : "on-top no");
}

// "show" is logged on every call, but OnShow fires only on the hidden-to-visible change; showing
// clears closed_, since Close returns early while it is set.
void FakeWindow::Show() {
  calls_.push_back("show");
  if (visible_) return;
  visible_ = true;
  closed_ = false;
  events_.OnShow();
}

// Hiding fires no event and does not mark the window closed.
void FakeWindow::Hide() {
  calls_.push_back("hide");
  visible_ = false;
}

void FakeWindow::BringToFront() { calls_.push_back("front"); }

// An already closed window returns true without asking again; a refusal leaves it visible and
// open; on agreement the port is detached before OnClose runs.
bool FakeWindow::Close() {
  if (closed_) return true;
  bool agreed = events_.OnCloseQuery();
  calls_.push_back(agreed ? "close-query yes" : "close-query no");
  if (!agreed) return false;
  visible_ = false;
  closed_ = true;
  port_->Detach();
  events_.OnClose();
  return true;
}

// Destroying the host area runs its OnDestroy listeners here; afterwards BrowserHost returns null
// and SetBounds stops resizing it.
void FakeWindow::FreeBrowserHost() {
  calls_.push_back("free-host");
  host_.reset();
}

std::shared_ptr<MessagePort> FakeWindow::Port() { return port_; }

// Messages passed to the installed error handler are collected in errors_ for tests to read.
FakeApplication::FakeApplication() {
  SetErrorHandler([this](const std::string& message) { errors_.push_back(message); });
}

FakeApplication::~FakeApplication() { main_thread_.Close(); }

// An exception from the work is reported and swallowed, so one failing tick does not abort Run or
// AdvanceTime.
void FakeApplication::RunGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    ReportError(error.what());
  }
}

// When an item throws, the error is reported and RunPending is called again so the rest still
// runs; the result is whether the call that finished without throwing ran any item.
bool FakeApplication::RunBatch() {
  for (;;) {
    try {
      return main_thread_.RunPending() > 0;
    } catch (const std::exception& error) {
      ReportError(error.what());
    }
  }
}

// Posted work is always drained before the next timer fires; when nothing is pending and no
// running timer is due within the horizon, it returns even without Quit.
void FakeApplication::Run() {
  quit_ = false;
  // Ten virtual minutes at most, so a timer that repeats forever cannot hang a test.
  const int64_t horizon = now_ms_ + 600000;
  while (!quit_) {
    if (RunBatch()) continue;
    if (!FireNextTimer(horizon)) return;
  }
}

void FakeApplication::Quit() { quit_ = true; }

void FakeApplication::ProcessPendingWork() {
  // Bounded, so work that keeps posting itself cannot hold the caller forever.
  for (int round = 0; round < 10000 && RunBatch(); ++round) {
  }
}

// Errors thrown by served work are reported like those of other posted work.
bool FakeApplication::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return main_thread_.ServeUntil(done, timeout, [this](const std::string& message) { ReportError(message); });
}

std::unique_ptr<Window> FakeApplication::CreateWindow(WindowEvents& events, const WindowOptions& options) {
  return std::make_unique<FakeWindow>(*this, events, options);
}

// Ids start at 1 and only grow, so 0 stays free as FireNextTimer's "none found" value; the timer
// is created stopped.
std::unique_ptr<Timer> FakeApplication::CreateTimer(int interval_ms, std::function<void()> on_tick) {
  int id = next_timer_id_++;
  timers_[id] = TimerEntry{std::max(1, interval_ms), 0, false, std::move(on_tick)};
  return std::make_unique<FakeTimer>(*this, id);
}

// Queued answers are used first, in order; with none, yes/no boxes answer kYes and all others kOk.
MessageResult FakeApplication::ShowMessageBox(const MessageBoxRequest& request) {
  message_boxes_.push_back(request);
  if (!answers_.empty()) {
    MessageResult answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  return request.buttons == MessageButtons::kYesNo || request.buttons == MessageButtons::kYesNoCancel
             ? MessageResult::kYes
             : MessageResult::kOk;
}

// With no queued answer and no choices, 1 is returned.
int FakeApplication::ShowChoiceBox(const ChoiceBoxRequest& request) {
  choice_boxes_.push_back(request);
  if (!choice_answers_.empty()) {
    const int answer = choice_answers_.front();
    choice_answers_.pop_front();
    return answer;
  }
  return request.choices.empty() ? 1 : request.choices.front().result;
}

// The strict < over the map's ascending ids makes the lowest id fire first among timers due at the
// same time; false when none runs or the earliest is later than until.
bool FakeApplication::FireNextTimer(int64_t until) {
  int best = 0;
  int64_t best_due = INT64_MAX;
  for (auto& [id, entry] : timers_) {
    if (entry.running && entry.due < best_due) {
      best = id;
      best_due = entry.due;
    }
  }
  if (best == 0 || best_due > until) return false;
  // The clock only moves forward: a timer whose due time has already passed fires at the current
  // time.
  now_ms_ = std::max(now_ms_, best_due);
  auto& entry = timers_.at(best);
  // Rescheduled before the tick runs, so a Stop or SetInterval inside the tick decides what
  // happens next.
  entry.due = now_ms_ + entry.interval;
  auto on_tick = entry.on_tick;  // the tick may destroy its timer
  RunGuarded(on_tick);
  ProcessPendingWork();
  return true;
}

// Pending work runs first at the old time; e.g. at now 0 with a 100 ms timer started at 0,
// AdvanceTime(250) fires it at 100 and 200, then sets the clock to 250 with the next due at 300.
void FakeApplication::AdvanceTime(int milliseconds) {
  int64_t until = now_ms_ + milliseconds;
  ProcessPendingWork();
  while (FireNextTimer(until)) {
  }
  now_ms_ = until;
}

}  // namespace kestrune::ui
