// The headless user-interface hooks: records in memory; posted work waits for ProcessMessages.
#include "support/headless_ui_hooks.h"

namespace kestrune {

// RunPending returns how many tasks it ran, so the loop stops after a round that ran nothing. The
// cap of 10000 rounds keeps work that reposts itself forever from hanging the caller.
void HeadlessUiHooks::ProcessMessages() {
  // Until the queue is empty, as a loop's turn that also serves what the work posts.
  for (int round = 0; round < 10000 && main_thread_.RunPending() > 0; ++round) {
  }
}

// The window pointer itself is not kept; only whether it was null is recorded.
void HeadlessUiHooks::SetMainWindow(ui::Window* window) { SetHasMainWindow(window != nullptr); }

bool HeadlessUiHooks::HasMainWindow() const {
  // Every field is read and written under the one mutex_, so a getter never sees a setter's change
  // half done.
  std::lock_guard lock(mutex_);
  return has_main_window_;
}

std::string HeadlessUiHooks::StatusPaneText() const {
  std::lock_guard lock(mutex_);
  return status_text_;
}

// The current text is overwritten, but the history always appends. Setting "a", "a", "" gives the
// history a, a, "" and the current text "".
void HeadlessUiHooks::SetStatusPaneText(const std::string& text) {
  std::lock_guard lock(mutex_);
  status_text_ = text;
  status_history_.push_back(text);
}

void HeadlessUiHooks::ShowException(const std::string& message) {
  std::lock_guard lock(mutex_);
  exceptions_.push_back(message);
}

// Values are stored as given, with no range check; repeats and decreases are kept.
void HeadlessUiHooks::ReportStartupProgress(int percent) {
  std::lock_guard lock(mutex_);
  progress_.push_back(percent);
}

// Only counted; creation does not appear in splash_calls_.
void HeadlessUiHooks::CreateSplash() {
  std::lock_guard lock(mutex_);
  ++splash_count_;
}

void HeadlessUiHooks::ShowSplash(bool visible) {
  std::lock_guard lock(mutex_);
  // Shares one list with HideStartupProgress and DestroySplash, so a test can check the order of
  // all three kinds of call.
  splash_calls_.push_back(visible ? "show" : "hide");
}

void HeadlessUiHooks::HideStartupProgress() {
  std::lock_guard lock(mutex_);
  splash_calls_.push_back("hide progress");
}

void HeadlessUiHooks::DestroySplash() {
  std::lock_guard lock(mutex_);
  splash_calls_.push_back("destroy");
}

bool HeadlessUiHooks::ActivateCurrentHtmlDialog() {
  std::lock_guard lock(mutex_);
  // Without a dialog set through SetHasHtmlDialog, the call fails and is not counted.
  if (!has_html_dialog_) return false;
  ++dialog_activations_;
  return true;
}

void HeadlessUiHooks::SetHasHtmlDialog(bool has_dialog) {
  std::lock_guard lock(mutex_);
  has_html_dialog_ = has_dialog;
}

int HeadlessUiHooks::dialog_activations() const {
  std::lock_guard lock(mutex_);
  return dialog_activations_;
}

void HeadlessUiHooks::SetHasMainWindow(bool has_window) {
  std::lock_guard lock(mutex_);
  has_main_window_ = has_window;
}

std::vector<std::string> HeadlessUiHooks::exceptions() const {
  // Returns a copy made under the lock, so the caller can read it while other calls keep
  // appending.
  std::lock_guard lock(mutex_);
  return exceptions_;
}

std::vector<int> HeadlessUiHooks::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::vector<std::string> HeadlessUiHooks::status_history() const {
  std::lock_guard lock(mutex_);
  return status_history_;
}

int HeadlessUiHooks::splash_count() const {
  std::lock_guard lock(mutex_);
  return splash_count_;
}

std::vector<std::string> HeadlessUiHooks::splash_calls() const {
  std::lock_guard lock(mutex_);
  return splash_calls_;
}

}  // namespace kestrune
