// The manager's user-interface hooks on the desktop: the UI layer's main loop, the main
// window's status pane, message boxes for exceptions, and the start-up display.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/ui.h"
#include "publication/ui_hooks.h"

namespace kestrune {

class DesktopUiHooks final : public UiHooks {
 public:
  explicit DesktopUiHooks(ui::Application& application) : application_(application) {}

  // Brings the current HTML dialog back; false when there is none.
  void SetHtmlDialogActivator(std::function<bool()> activate) { activate_html_dialog_ = std::move(activate); }

  ui::MainThread& main_thread() override { return application_.main_thread(); }
  void ProcessMessages() override { application_.ProcessPendingWork(); }

  void SetMainWindow(ui::Window* window) override;

  bool HasMainWindow() const override;
  std::string StatusPaneText() const override;
  void SetStatusPaneText(const std::string& text) override;

  // An error box; from another thread it is carried to the main thread.
  void ShowException(const std::string& message) override;
  // SetStartupProgress.
  void ReportStartupProgress(int percent) override;
  // The start-up display's splash for the current manager (PubManager).
  void CreateSplash() override;
  void ShowSplash(bool visible) override;
  void HideStartupProgress() override;
  void DestroySplash() override;
  bool ActivateCurrentHtmlDialog() override;

 private:
  ui::Application& application_;
  ui::Window* main_window_ = nullptr;
  std::function<bool()> activate_html_dialog_;
};

}  // namespace kestrune
