// The start-up display: the progress dialog of string 7 and the publication's splash window,
// both following the one start-up percentage. The manager's side (HideStartupProgress,
// CreateSplash, DrawSplash, SplashFormShow, SplashTimerElapsed, ShowSplash) is defined in
// startup_progress.cpp too. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/startup_windows.h"
#include "platform/ui/ui.h"
#include "platform/xml/node.h"

namespace kestrune {

// What the start-up display is made with, and the progress dialog while it exists.
class StartupDisplay {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;
  // pause: the wait once the progress reaches 100; empty: the main loop is served that long.
  explicit StartupDisplay(ui::Application& application, Pause pause = {});
  ~StartupDisplay();
  StartupDisplay(const StartupDisplay&) = delete;
  StartupDisplay& operator=(const StartupDisplay&) = delete;

  // Creates the progress dialog with the text, its bar at 0, and shows it.
  void ShowDialog(const std::string& text, std::optional<ui::Image> icon = std::nullopt);
  void DestroyDialog();
  // Null when there is none.
  ui::ProgressDialog* Dialog() const { return dialog_.get(); }
  ui::Application& application() const { return application_; }
  void PauseFor(std::chrono::milliseconds duration);

 private:
  ui::Application& application_;
  Pause pause_;
  std::unique_ptr<ui::ProgressDialog> dialog_;
};

// The process's display; null when there is none (no desktop). The main routine sets it.
StartupDisplay* CurrentStartupDisplay();
void SetCurrentStartupDisplay(StartupDisplay* display);

// The dialog's pause at 100 %.
inline constexpr std::chrono::milliseconds kFullProgressPause{350};

// Moves the start-up display to percent: the splash of the manager (PubManager), when there is
// one, and the dialog's bar, serving pending work afterwards; at 100 the dialog pauses.
void SetStartupProgress(int percent);

// The look of the loader splash's bar from the children of a "progbarp" node: "Color" (the
// bar), "BackgroundColor" and "BorderColor", each a colour as "#RRGGBB", "$BBGGRR" or a decimal
// number of that value (the colour of a form file); other names and unreadable values are
// skipped, each named in *skipped (when given).
ui::ProgressBarLook ReadProgressBarLook(const xml::Node* progbarp, std::string* skipped = nullptr);

}  // namespace kestrune
