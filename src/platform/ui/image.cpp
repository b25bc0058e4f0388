// Pixel access and the splash window's composition, shared by every back end.
#include "platform/ui/image.h"

#include <algorithm>

#include "platform/ui/startup_windows.h"

namespace kestrune::ui {

// The pixel's four bytes start at (y * width + x) * 4 and are packed R, G, B, A from the high byte
// down. For example, with width 10, pixel (3, 2) starts at byte 92.
uint32_t Image::PixelAt(int x, int y) const {
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  return (uint32_t{rgba[at]} << 24) | (uint32_t{rgba[at + 1]} << 16) | (uint32_t{rgba[at + 2]} << 8) |
         uint32_t{rgba[at + 3]};
}

namespace {

// Clamps the half-open rectangle [x0, x1) by [y0, y1) to the image, so a rectangle that is partly
// or wholly outside, or inverted, draws only what overlaps. Filled pixels become opaque.
void FillRect(Image& image, int x0, int y0, int x1, int y1, uint32_t rgb) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, image.width);
  y1 = std::min(y1, image.height);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint8_t* pixel =
          &image.rgba[(static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 4];
      pixel[0] = static_cast<uint8_t>(rgb >> 16);
      pixel[1] = static_cast<uint8_t>(rgb >> 8);
      pixel[2] = static_cast<uint8_t>(rgb);
      pixel[3] = 0xFF;
    }
  }
}

}  // namespace

Image ComposeSplash(const Image& picture, const std::optional<ProgressBarLook>& bar, int percent) {
  Image result = picture;
  if (!bar || result.Empty()) return result;
  // A picture lower than the bar gets a bar that starts at row 0.
  const int top = std::max(0, result.height - kSplashBarHeight);
  const int bottom = result.height;
  const int width = result.width;
  FillRect(result, 0, top, width, bottom, bar->border);
  // Leaves a one-pixel border on every side.
  FillRect(result, 1, top + 1, width - 1, bottom - 1, bar->background);
  const int inner = std::max(0, width - 2);
  // Example: width 202 gives inner 200, and percent 37 fills 74 pixels, drawn from x = 1 up to x =
  // 75 exclusive.
  const int filled = inner * std::clamp(percent, 0, 100) / 100;
  FillRect(result, 1, top + 1, 1 + filled, bottom - 1, bar->bar);
  return result;
}

}  // namespace kestrune::ui
