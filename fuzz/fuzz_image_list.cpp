// Image-list data from component streams (an image list's "Bitmap" property): the header, the
// strip bitmap and its mask. What is decoded stays within the limits asked for, and every image
// has the list's size.
#include <string_view>

#include "base/error.h"
#include "platform/ui/image_list_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ui::ImageListLimits limits;
  limits.max_side = 64;
  limits.max_images = 64;
  limits.max_pixel_bytes = 1u << 20;
  try {
    const ui::ImageListData list = ui::DecodeImageListData(bytes, limits);
    if (!list.images.empty() &&
        (list.width <= 0 || list.height <= 0 || list.width > limits.max_side || list.height > limits.max_side))
      __builtin_trap();
    if (list.images.size() > limits.max_images) __builtin_trap();
    size_t total = 0;
    for (const ui::Image& image : list.images) {
      if (image.width != list.width || image.height != list.height) __builtin_trap();
      if (image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
        __builtin_trap();
      total += image.rgba.size();
    }
    if (total > limits.max_pixel_bytes) __builtin_trap();
  } catch (const FormatError&) {
  }
  return 0;
}
