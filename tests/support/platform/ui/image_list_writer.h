// Writes the stored picture list of an image list for tests: the 28-byte header, the image
// strip as a bitmap file (32, 24 or 8 bits per pixel, bottom-up rows, `columns` images a row)
// and, when asked, the monochrome mask whose set bits mark the transparent pixels.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/image.h"

namespace kestrune::ui::testing {

struct ImageListWriterOptions {
  int columns = 4;
  int bits_per_pixel = 32;
  bool mask = false;
  uint16_t version = 0x0101;
};

class ImageListWriter {
 public:
  // Images of cx x cy pixels; transparent pixels (alpha 0) go to the mask when there is one.
  static std::string Write(const std::vector<Image>& images, int cx, int cy, const ImageListWriterOptions& o = {}) {
    const int count = static_cast<int>(images.size());
    const int rows = count == 0 ? 1 : (count + o.columns - 1) / o.columns;
    const int width = cx * o.columns;
    const int height = cy * rows;
    std::string out;
    Put(out, 0x4C49, 2);
    Put(out, o.version, 2);
    Put(out, count, 2);
    Put(out, count + 4, 2);  // maximum
    Put(out, 4, 2);          // grow
    Put(out, cx, 2);
    Put(out, cy, 2);
    Put(out, 0xFFFFFFFFu, 4);  // no background colour
    Put(out, (o.mask ? 1 : 0) | (o.bits_per_pixel == 32 ? 0x20 : o.bits_per_pixel == 24 ? 0x18 : 0x08), 2);
    Put(out, 0xFFFFFFFFFFFFFFFFull, 8);  // no overlays

    auto pixel = [&](int x, int y) -> uint32_t {  // 0xRRGGBBAA, or 0 outside the images
      const int index = y / cy * o.columns + x / cx;
      if (index >= count) return 0;
      return images[static_cast<size_t>(index)].PixelAt(x % cx, y % cy);
    };
    // The strip: an 8-bit strip takes its palette from the colours it meets.
    std::map<uint32_t, int> palette;
    if (o.bits_per_pixel == 8)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) palette.emplace(pixel(x, y) >> 8, static_cast<int>(palette.size()));
    Bitmap(out, width, height, o.bits_per_pixel, palette, [&](int x, int y) { return pixel(x, y); });
    if (o.mask) {
      std::map<uint32_t, int> mono = {{0x000000, 0}, {0xFFFFFF, 1}};
      Bitmap(out, width, height, 1, mono,
             [&](int x, int y) { return (pixel(x, y) & 0xFF) == 0 ? 0xFFFFFFFFu : 0x000000FFu; });
    }
    return out;
  }

  template <typename T>
  static void Put(std::string& out, T value, int width) {
    const auto v = static_cast<uint64_t>(value);
    for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }

 private:
  template <typename PixelFn>
  static void Bitmap(std::string& out, int width, int height, int bpp, const std::map<uint32_t, int>& palette,
                     PixelFn pixel) {
    const size_t stride = (static_cast<size_t>(width) * bpp + 31) / 32 * 4;
    const size_t colours = bpp <= 8 ? palette.size() : 0;
    const size_t bits_offset = 14 + 40 + colours * 4;
    Put(out, 'B' | ('M' << 8), 2);
    Put(out, bits_offset + stride * height, 4);
    Put(out, 0, 4);
    Put(out, bits_offset, 4);
    Put(out, 40, 4);
    Put(out, width, 4);
    Put(out, height, 4);
    Put(out, 1, 2);
    Put(out, bpp, 2);
    Put(out, 0, 4);  // uncompressed
    Put(out, stride * height, 4);
    Put(out, 0, 8);
    Put(out, colours, 4);
    Put(out, 0, 4);
    std::vector<uint32_t> by_index(colours);
    for (const auto& [rgb, index] : palette) by_index[static_cast<size_t>(index)] = rgb;
    for (uint32_t rgb : by_index) Put(out, rgb, 4);  // BGR0 little-endian is 0x00RRGGBB
    for (int y = height - 1; y >= 0; --y) {
      std::string row(stride, '\0');
      for (int x = 0; x < width; ++x) {
        const uint32_t p = pixel(x, y);
        const uint8_t r = p >> 24, g = p >> 16, b = p >> 8, a = p;
        switch (bpp) {
          case 1:
            if (palette.at(p >> 8)) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
            break;
          case 8:
            row[x] = static_cast<char>(palette.at(p >> 8));
            break;
          case 24:
            row[x * 3] = static_cast<char>(b);
            row[x * 3 + 1] = static_cast<char>(g);
            row[x * 3 + 2] = static_cast<char>(r);
            break;
          default:
            row[x * 4] = static_cast<char>(b);
            row[x * 4 + 1] = static_cast<char>(g);
            row[x * 4 + 2] = static_cast<char>(r);
            row[x * 4 + 3] = static_cast<char>(a);
        }
      }
      out += row;
    }
  }
};

}  // namespace kestrune::ui::testing
