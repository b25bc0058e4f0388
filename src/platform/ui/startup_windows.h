// The two windows a publication shows while it starts: the small progress dialog (an icon, a
// line of text and a bar) and the splash window (a borderless picture with per-pixel alpha that
// stays on top, optionally with a progress bar over its bottom rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ui/image.h"
#include "platform/ui/ui.h"

namespace kestrune::ui {

struct ProgressDialogOptions {
  std::string text;
  std::optional<Image> icon;  // shown left of the text; none without
};

// Centred on the primary screen when created; hidden until shown. Main thread only.
class ProgressDialog {
 public:
  virtual ~ProgressDialog() = default;
  virtual void SetText(const std::string& text) = 0;
  virtual std::string Text() const = 0;
  virtual void SetProgress(int percent) = 0;  // clamped to 0..100
  virtual int Progress() const = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;
  virtual Rect Bounds() const = 0;
};

// The height of the splash window's progress bar, in pixels.
inline constexpr int kSplashBarHeight = 20;

// Colours as 0xRRGGBB.
struct ProgressBarLook {
  uint32_t bar = 0x3465A4;
  uint32_t background = 0xE6E6E6;
  uint32_t border = 0x7F7F7F;
  bool operator==(const ProgressBarLook&) const = default;
};

// What the splash window shows: the picture unscaled at the top left with its own alpha, and
// with a bar, the bar over the picture's bottom kSplashBarHeight rows (fewer on a lower
// picture), filled to percent (clamped to 0..100) of its inner width. The result has the
// picture's size; fully transparent pixels stay transparent.
Image ComposeSplash(const Image& picture, const std::optional<ProgressBarLook>& bar, int percent);

class SplashEvents {
 public:
  virtual ~SplashEvents() = default;
  // The window was shown or activated.
  virtual void OnShow() {}
  // A click on a pixel of the picture that is not fully transparent (those let clicks through).
  virtual void OnClick() {}
};

// A borderless window without caption that stays on top and takes the picture's size and shape.
// Hidden until shown; centred on the primary screen whenever its picture changes. Main thread
// only.
class SplashWindow {
 public:
  virtual ~SplashWindow() = default;
  virtual void SetPicture(const Image& picture) = 0;
  // A bar with this look; nothing: no bar.
  virtual void SetProgressBar(const std::optional<ProgressBarLook>& look) = 0;
  virtual void SetProgress(int percent) = 0;
  virtual int Progress() const = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;
  virtual void BringToFront() = 0;
  virtual Rect Bounds() const = 0;
};

// Where a window of size width by height goes to be centred on a screen of screen_width by
// screen_height: each division truncates toward zero, so a larger window gets a negative place.
inline Rect CentredOnScreen(int width, int height, int screen_width, int screen_height) {
  return Rect{(screen_width - width) / 2, (screen_height - height) / 2, width, height};
}

}  // namespace kestrune::ui
