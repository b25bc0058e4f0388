// Classes of the GTK back end shared by its source files.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <vector>

#include "platform/glib/glib_ptr.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/ui.h"

namespace kestrune::ui {

class GtkUiApplication final : public Application {
 public:
  GtkUiApplication();
  ~GtkUiApplication() override;

  void Run() override;
  void Quit() override;
  void QuitWithoutQuestions() override;
  bool IsTerminating() const override { return terminating_.load(); }
  MainThread& main_thread() override { return main_thread_; }
  void ProcessPendingWork() override;
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;
  std::unique_ptr<Window> CreateWindow(WindowEvents& events, const WindowOptions& options) override;
  std::unique_ptr<Timer> CreateTimer(int interval_ms, std::function<void()> on_tick) override;
  MessageResult ShowMessageBox(const MessageBoxRequest& request) override;
  int ShowChoiceBox(const ChoiceBoxRequest& request) override;
  std::unique_ptr<FileDialog> CreateFileDialog(FileDialogKind kind) override;             // gtk_file_dialog.cpp
  TextPromptAnswer AskForText(const TextPromptRequest& request, Window* owner) override;  // gtk_text_prompt.cpp
  std::unique_ptr<FindDialog> CreateFindDialog(Window& owner,
                                               FindDialogEvents& events) override;  // gtk_find_dialog.cpp
  void ClearClipboard() override;                                                   // gtk_clipboard.cpp
  std::unique_ptr<ProgressDialog> CreateProgressDialog(const ProgressDialogOptions& options) override;
  std::unique_ptr<SplashWindow> CreateSplashWindow(SplashEvents& events) override;
  void SetProgramIcon(const Image& icon) override;  // gtk_window.cpp

  void ReportFromLoop(const std::string& message) { ReportError(message); }
  // Runs dialog modally (gtk_dialog_run) and answers its response; Quit ends it with
  // GTK_RESPONSE_DELETE_EVENT, which is also the answer at once after QuitWithoutQuestions.
  // Main thread only.
  gint RunModalDialog(GtkWidget* dialog);

 private:
  struct QueueCoreHolder {
    GtkUiApplication* application = nullptr;
  };
  static gboolean Drain(gpointer data);
  void RunQueued();

  std::shared_ptr<QueueCoreHolder> core_;
  MainThread main_thread_;
  platform::GLibPtr<GMainLoop, g_main_loop_unref> loop_;
  std::atomic<bool> terminating_{false};
  std::atomic<bool> no_questions_{false};
  // The modal dialogs running now (innermost last); Quit answers them, so a dialog never keeps
  // an ending program alive. Main thread only.
  std::vector<GtkWidget*> open_dialogs_;
};

}  // namespace kestrune::ui
