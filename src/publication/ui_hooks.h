// What the publication manager asks of the user interface: the main thread, the main window's
// status pane, the display of an exception, the start-up progress and the splash.
// The desktop gives it its back end (app/desktop_ui_hooks.h); tests use a headless one.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/main_thread.h"

namespace kestrune {

namespace ui {
class Window;
}

class UiHooks {
 public:
  virtual ~UiHooks() = default;

  // The thread that runs the user interface: posting to it, calling it with a bound, the
  // thread check of main-thread-only code.
  virtual ui::MainThread& main_thread() = 0;
  // Runs what is pending for the main thread (the message loop's turn). Main thread only.
  virtual void ProcessMessages() = 0;

  // The main window whose status pane the hooks show; null before it exists and after it is
  // gone. Main thread only.
  virtual void SetMainWindow(ui::Window* window) = 0;
  // HasMainWindow is false until the window exists. Main thread only.
  virtual bool HasMainWindow() const = 0;
  virtual std::string StatusPaneText() const = 0;
  virtual void SetStatusPaneText(const std::string& text) = 0;

  // The application's exception display (a message box on the desktop).
  virtual void ShowException(const std::string& message) = 0;
  // Start-up progress, 0..100.
  virtual void ReportStartupProgress(int percent) = 0;
  // Shows the splash window of the publication settings.
  virtual void CreateSplash() = 0;
  // Shows or hides the splash (a closed one stays closed); hiding a timed splash hides the
  // start-up progress too. Main thread only.
  virtual void ShowSplash(bool visible) = 0;
  // Hides the loader splash, or else the start-up progress dialog (once). Main thread only.
  virtual void HideStartupProgress() = 0;
  // The publication closes: the splash window goes. Main thread only.
  virtual void DestroySplash() = 0;
  // When the program is restored from the taskbar: shows and activates the current HTML dialog;
  // false (nothing done) when there is none.
  virtual bool ActivateCurrentHtmlDialog() = 0;
};

}  // namespace kestrune
