// The stored picture list of an image list as component streams carry it (its "Bitmap" binary
// property): a 28-byte header ("IL", version, image count, the grow and maximum counts, the
// image width and height, background colour, flags, overlays), then the image strip as a
// Windows bitmap file with the images in rows of equal cells, and, for masked lists, a second
// monochrome bitmap of the same layout whose set bits mark transparent pixels. The bytes come
// from the package: sizes and counts are checked and damaged data is refused (FormatError).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/ui/image.h"

namespace kestrune::ui {

struct ImageListData {
  int width = 0;  // of one image
  int height = 0;
  std::vector<Image> images;  // in index order, RGBA with straight alpha
};

struct ImageListLimits {
  int max_side = 256;  // an image's width or height
  size_t max_images = 4096;
  size_t max_pixel_bytes = 64u << 20;  // all decoded pictures together
};

ImageListData DecodeImageListData(std::string_view bytes, const ImageListLimits& limits = {});

}  // namespace kestrune::ui
