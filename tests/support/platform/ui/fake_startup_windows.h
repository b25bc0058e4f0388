// Recording stand-ins for the progress dialog and the splash window (fake_ui.h makes them).
#pragma once

#include <string>
#include <vector>

#include "platform/ui/startup_windows.h"

namespace kestrune::ui {

class FakeProgressDialog final : public ProgressDialog {
 public:
  explicit FakeProgressDialog(const ProgressDialogOptions& options)
      : text_(options.text), has_icon_(options.icon.has_value()) {}
  void SetText(const std::string& text) override { text_ = text; }
  std::string Text() const override { return text_; }
  void SetProgress(int percent) override;
  int Progress() const override { return progress_; }
  void Show() override;
  void Hide() override;
  bool IsVisible() const override { return visible_; }
  Rect Bounds() const override { return bounds_; }

  // Every value the bar took, in order, and what was done ("show", "hide").
  const std::vector<int>& progress_history() const { return history_; }
  const std::vector<std::string>& calls() const { return calls_; }
  bool has_icon() const { return has_icon_; }
  // The fake screen is 1280 by 1024; the dialog is 243 by 55.
  void set_bounds(Rect bounds) { bounds_ = bounds; }

 private:
  std::string text_;
  bool has_icon_ = false;
  int progress_ = 0;
  bool visible_ = false;
  Rect bounds_ = CentredOnScreen(243, 55, 1280, 1024);
  std::vector<int> history_;
  std::vector<std::string> calls_;
};

class FakeSplashWindow final : public SplashWindow {
 public:
  explicit FakeSplashWindow(SplashEvents& events) : events_(events) {}
  void SetPicture(const Image& picture) override;
  void SetProgressBar(const std::optional<ProgressBarLook>& look) override { bar_ = look; }
  void SetProgress(int percent) override;
  int Progress() const override { return progress_; }
  // Raises OnShow, as a shown window does.
  void Show() override;
  void Hide() override;
  bool IsVisible() const override { return visible_; }
  void BringToFront() override { calls_.push_back("front"); }
  Rect Bounds() const override { return bounds_; }

  // Test side: a click on the picture, what the screen shows now, and what was done.
  void Click() { events_.OnClick(); }
  Image Shown() const { return ComposeSplash(picture_, bar_, progress_); }
  const Image& picture() const { return picture_; }
  const std::optional<ProgressBarLook>& bar() const { return bar_; }
  const std::vector<int>& progress_history() const { return history_; }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  SplashEvents& events_;
  Image picture_;
  std::optional<ProgressBarLook> bar_;
  int progress_ = 0;
  bool visible_ = false;
  Rect bounds_;
  std::vector<int> history_;
  std::vector<std::string> calls_;
};

}  // namespace kestrune::ui
