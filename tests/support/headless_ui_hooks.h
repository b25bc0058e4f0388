// User-interface hooks for tests and runs without a desktop: records in memory and a queue the
// main thread drains.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "publication/ui_hooks.h"

namespace kestrune {

// Keeps everything in memory: the status text, the exceptions shown, the progress values. The
// main thread is the one that created it; its posted work runs when ProcessMessages is called
// (a task's exception leaves that call).
class HeadlessUiHooks final : public UiHooks {
 public:
  ui::MainThread& main_thread() override { return main_thread_; }
  void ProcessMessages() override;

  // Records whether a window is given (SetHasMainWindow tells the same without one).
  void SetMainWindow(ui::Window* window) override;

  bool HasMainWindow() const override;
  std::string StatusPaneText() const override;
  void SetStatusPaneText(const std::string& text) override;

  void ShowException(const std::string& message) override;
  void ReportStartupProgress(int percent) override;
  void CreateSplash() override;
  void ShowSplash(bool visible) override;
  void HideStartupProgress() override;
  void DestroySplash() override;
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
  // What was asked of the splash and the progress, in order: "show", "hide", "hide progress",
  // "destroy".
  std::vector<std::string> splash_calls() const;
  size_t pending() const { return main_thread_.pending(); }

 private:
  ui::MainThread main_thread_;
  mutable std::mutex mutex_;
  bool has_main_window_ = false;
  std::string status_text_;
  std::vector<std::string> status_history_;
  std::vector<std::string> exceptions_;
  std::vector<int> progress_;
  int splash_count_ = 0;
  std::vector<std::string> splash_calls_;
  bool has_html_dialog_ = false;
  int dialog_activations_ = 0;
};

}  // namespace kestrune
