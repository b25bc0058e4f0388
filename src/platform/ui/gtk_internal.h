// Classes of the GTK back end shared by its source files.
#pragma once

#include <gtk/gtk.h>

#include <atomic>

#include "platform/ui/ui.h"
#include "platform/ui/work_queue.h"

namespace kestrune::ui {

class GtkUiApplication final : public Application {
 public:
  GtkUiApplication();
  ~GtkUiApplication() override;

  void Run() override;
  void Quit() override;
  bool IsTerminating() const override { return terminating_.load(); }
  void Post(std::function<void()> work) override;
  void ProcessPendingWork() override;
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;
  std::unique_ptr<Window> CreateWindow(WindowEvents& events, const WindowOptions& options) override;
  std::unique_ptr<Timer> CreateTimer(int interval_ms, std::function<void()> on_tick) override;
  MessageResult ShowMessageBox(const MessageBoxRequest& request) override;
  std::unique_ptr<FileDialog> CreateFileDialog(FileDialogKind kind) override;  // gtk_file_dialog.cpp
  std::unique_ptr<ProgressDialog> CreateProgressDialog(const ProgressDialogOptions& options) override;
  std::unique_ptr<SplashWindow> CreateSplashWindow(SplashEvents& events) override;

  void ReportFromLoop(const std::string& message) { ReportError(message); }

 private:
  struct QueueCoreHolder {
    GtkUiApplication* application = nullptr;
  };
  static gboolean Drain(gpointer data);
  void RunQueued();

  std::shared_ptr<QueueCoreHolder> core_;
  WorkQueue queue_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> terminating_{false};
};

}  // namespace kestrune::ui
