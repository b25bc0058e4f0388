// User-interface hooks for tests and runs without a desktop: records in memory and a queue the
// main thread drains.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "publication/ui_hooks.h"

namespace kestrune {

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
