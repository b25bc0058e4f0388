// Pictures as the UI layer shows them: 8-bit RGBA pixels with straight alpha, decoded from the
// bytes of a PNG, JPEG, GIF or BMP file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::ui {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top down

  bool Empty() const { return width <= 0 || height <= 0; }
  // The pixel at (x, y) as 0xRRGGBBAA; the caller keeps x and y inside the image.
  uint32_t PixelAt(int x, int y) const;
};

// The largest picture decoded, in each direction; a larger one is refused.
inline constexpr int kMaxImageSide = 8192;

// Decodes PNG (with alpha), JPEG, GIF (its first frame) or BMP bytes, told apart by their
// signatures. Nothing for other bytes, damaged data or a picture larger than kMaxImageSide;
// *problem (when given) says why.
std::optional<Image> DecodeImage(std::string_view bytes, std::string* problem = nullptr);
// The same, and Windows icon files too (the largest picture of the file).
std::optional<Image> DecodeIconImage(std::string_view bytes, std::string* problem = nullptr);

}  // namespace kestrune::ui
