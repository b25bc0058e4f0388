// The start-up display: the progress dialog of string 7 and the publication's splash window,
// both following the one start-up percentage. Main thread only.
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

class TZVPubManager;
class StartupDisplay;

// The splash window's close timer.
struct SplashTimerSettings {
  bool enabled = false;
  int interval_ms = 3000;
};

// The publication's splash window, as its settings ask for it ("SplashLoader", "SplashTimer",
// "SClickClose", "progbarp"), and the hiding of the start-up progress. The display owns one.
// Every method is main-thread only.
class StartupSplash {
 public:
  explicit StartupSplash(StartupDisplay& display);
  ~StartupSplash();
  StartupSplash(const StartupSplash&) = delete;
  StartupSplash& operator=(const StartupSplash&) = delete;

  // Hides the loader splash, or else the progress dialog (once).
  void HideStartupProgress();
  // Creates and shows the splash window of the manager's settings; a splash made before for
  // before goes first, with its picture and bar.
  void Create(TZVPubManager& manager);
  // Paints the splash at percent; -1 paints a loader's bar empty.
  void Draw(int percent);
  void FormShow();
  // The splash timer's tick, and a click with "SClickClose": closes a timed splash.
  void TimerElapsed();
  void Show(bool visible);
  // The publication closes: the window, its picture and its bar go.
  void Destroy();

  bool HasWindow() const { return form_ != nullptr; }
  bool Closed() const { return closed_; }
  const SplashTimerSettings& Timer() const { return timer_; }
  bool ProgressDialogHidden() const { return progress_dialog_hidden_; }

 private:
  class Form;
  void SetTimer(bool enabled);

  StartupDisplay& display_;
  TZVPubManager* manager_ = nullptr;
  std::unique_ptr<Form> form_;
  std::optional<ui::Image> picture_;        // decoded once per splash
  std::optional<ui::ProgressBarLook> bar_;  // a loader's bar, read once per splash
  SplashTimerSettings timer_;
  bool closed_ = true;
  bool progress_dialog_hidden_ = false;
};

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
  StartupSplash& splash() { return splash_; }

 private:
  ui::Application& application_;
  Pause pause_;
  std::unique_ptr<ui::ProgressDialog> dialog_;
  StartupSplash splash_{*this};
};

// The process's display; null when there is none (no desktop). The main routine sets it.
StartupDisplay* CurrentStartupDisplay();
void SetCurrentStartupDisplay(StartupDisplay* display);

// The dialog's pause at 100 %.
inline constexpr std::chrono::milliseconds kFullProgressPause{350};

// Moves the start-up display to percent: the splash, when there is one, and the dialog's bar,
// serving pending work afterwards; at 100 the dialog pauses. Nothing without a display.
void SetStartupProgress(int percent);
// The current display's splash for the manager; without a display (no desktop) only a line
// in the debug log.
void CreateStartupSplash(TZVPubManager& manager);
// Hides the current display's loader splash or else its progress dialog; nothing without one.
void HideStartupProgress();
// Shows or hides the current display's splash; nothing without one.
void ShowStartupSplash(bool visible);
// The publication closes: the current display's splash goes.
void DestroyStartupSplash();

// The look of the loader splash's bar from the children of a "progbarp" node: "Color" (the
// bar), "BackgroundColor" and "BorderColor", each a colour as "#RRGGBB", "$BBGGRR" or a decimal
// number of that value (the colour of a form file); other names and unreadable values are
// skipped, each named in *skipped (when given).
ui::ProgressBarLook ReadProgressBarLook(const std::vector<std::pair<std::string, std::string>>& properties,
                                        std::string* skipped = nullptr);

}  // namespace kestrune
