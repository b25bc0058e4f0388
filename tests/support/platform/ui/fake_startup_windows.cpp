// The recording progress dialog and splash window.
#include "support/platform/ui/fake_startup_windows.h"

#include <algorithm>

#include "support/platform/ui/fake_ui.h"

namespace kestrune::ui {

// Clamped into 0..100 (150 becomes 100, -5 becomes 0), and the history keeps the clamped value.
void FakeProgressDialog::SetProgress(int percent) {
  progress_ = std::clamp(percent, 0, 100);
  history_.push_back(progress_);
}

void FakeProgressDialog::Show() {
  visible_ = true;
  calls_.push_back("show");
}

void FakeProgressDialog::Hide() {
  visible_ = false;
  calls_.push_back("hide");
}

// The window is recentred on the fake 1280 by 1024 screen for each picture.
void FakeSplashWindow::SetPicture(const Image& picture) {
  picture_ = picture;
  bounds_ = CentredOnScreen(picture.width, picture.height, 1280, 1024);
  calls_.push_back("picture " + std::to_string(picture.width) + "x" + std::to_string(picture.height));
}

// Unlike the progress dialog, the history keeps the raw value: SetProgress(150) reports 100 but
// records 150.
void FakeSplashWindow::SetProgress(int percent) {
  progress_ = std::clamp(percent, 0, 100);
  history_.push_back(percent);
}

// OnShow fires only when a hidden window becomes visible; a repeated Show is recorded without an
// event.
void FakeSplashWindow::Show() {
  const bool was_visible = visible_;
  visible_ = true;
  calls_.push_back("show");
  if (!was_visible) events_.OnShow();
}

void FakeSplashWindow::Hide() {
  visible_ = false;
  calls_.push_back("hide");
}

// The application keeps a raw pointer, while the caller owns the dialog.
std::unique_ptr<ProgressDialog> FakeApplication::CreateProgressDialog(const ProgressDialogOptions& options) {
  auto dialog = std::make_unique<FakeProgressDialog>(options);
  progress_dialogs_.push_back(dialog.get());
  return dialog;
}

std::unique_ptr<SplashWindow> FakeApplication::CreateSplashWindow(SplashEvents& events) {
  auto window = std::make_unique<FakeSplashWindow>(events);
  splash_windows_.push_back(window.get());
  return window;
}

}  // namespace kestrune::ui
