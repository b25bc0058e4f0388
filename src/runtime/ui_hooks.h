// What the publication manager asks of the user interface: the main window's status pane, the
// display of an exception, the start-up progress, the splash, and work queued to the main thread.
// The headless implementation serves tests and runs without a desktop; the window layer gives
// the same interface a desktop back end.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {

class UiHooks {
 public:
  virtual ~UiHooks() = default;

  // True on the thread that runs the user interface.
  virtual bool IsMainThread() const = 0;
  // Queues work to run on the main thread, in the order of the calls.
  virtual void PostToMainThread(std::function<void()> work) = 0;
  // Runs what is pending for the main thread (the message loop's turn). Main thread only.
  virtual void ProcessMessages() = 0;

  // The main window's status pane; HasMainWindow is false until the window exists.
  // Main thread only.
  virtual bool HasMainWindow() const = 0;
  virtual std::string StatusPaneText() const = 0;
  virtual void SetStatusPaneText(const std::string& text) = 0;

  // The application's exception display (a message box on the desktop).
  virtual void ShowException(const std::string& message) = 0;
  // Start-up progress, 0..100.
  virtual void ReportStartupProgress(int percent) = 0;
  // Shows the splash window of the publication settings.
  virtual void CreateSplash() = 0;
  // When the program is restored from the taskbar: shows and activates the current HTML dialog;
  // false (nothing done) when there is none.
  virtual bool ActivateCurrentHtmlDialog() = 0;
};

// Keeps everything in memory: the status text, the exceptions shown, the progress values and
// the queue of main-thread work. The main thread is the one that created it.
class HeadlessUiHooks final : public UiHooks {
 public:
  HeadlessUiHooks() : main_thread_(std::this_thread::get_id()) {}

  bool IsMainThread() const override { return std::this_thread::get_id() == main_thread_; }
  void PostToMainThread(std::function<void()> work) override;
  void ProcessMessages() override;

  bool HasMainWindow() const override;
  std::string StatusPaneText() const override;
  void SetStatusPaneText(const std::string& text) override;

  void ShowException(const std::string& message) override;
  void ReportStartupProgress(int percent) override;
  void CreateSplash() override;
  bool ActivateCurrentHtmlDialog() override;

  // Knobs and records for tests.
  void SetHasMainWindow(bool has_window);
  void SetHasHtmlDialog(bool has_dialog);
  int dialog_activations() const;
  std::vector<std::string> exceptions() const;
  std::vector<int> progress() const;
  // Every text the status pane showed, in order (the empty text included).
  std::vector<std::string> status_history() const;
  int splash_count() const;
  size_t pending() const;

 private:
  const std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool has_main_window_ = false;
  std::string status_text_;
  std::vector<std::string> status_history_;
  std::vector<std::string> exceptions_;
  std::vector<int> progress_;
  int splash_count_ = 0;
  bool has_html_dialog_ = false;
  int dialog_activations_ = 0;
};

}  // namespace kestrune
