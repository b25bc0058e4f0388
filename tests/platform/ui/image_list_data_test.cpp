/*
 * Checks that DecodeImageListData turns the bytes ImageListWriter produces back into images of the
 * cell size, across several strip depths with and without a mask, and that it refuses damaged or
 * oversized input with a FormatError. Each test builds source pictures with Pictures, encodes them
 * with the writer, decodes them and compares chosen pixels with the source. The damaged-data test
 * patches single fields of one good encoding in place, and the limits check lowers one
 * ImageListLimits field at a time.
 */
#include "platform/ui/image_list_data.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/platform/ui/image_list_writer.h"
#include "support/test_images.h"

namespace kestrune::ui {
namespace {

using testing::ImageListWriter;
using testing::ImageListWriterOptions;

// Image i: a solid colour of its own with a transparent top-left pixel and a marker pixel at
// the bottom right, so swapped cells, flipped rows and lost transparency all show.
std::vector<Image> Pictures(int count, int cx, int cy) {
  std::vector<Image> images;
  for (int i = 0; i < count; ++i) {
    // For i = 1 this gives 0x50 << 24 | 0x10 << 16 | 0x80 << 8 | 0xFF, that is 0x501080FF; the low
    // byte is the one the tests read as alpha, so every body pixel is opaque, and the second byte
    // (0x10 * i) differs for each image.
    const uint32_t colour = (0x20u + 0x30u * i) << 24 | (0x10u * i) << 16 | 0x80u << 8 | 0xFF;
    Image image = kestrune::testing::SolidImage(cx, cy, colour);
    kestrune::testing::SetPixel(image, 0, 0, 0x00000000);
    kestrune::testing::SetPixel(image, cx - 1, cy - 1, 0xFFFFFFFF);
    images.push_back(image);
  }
  return images;
}

TEST(ImageListDataTest, DecodesEveryStripDepthWithItsTransparency) {
  struct Case {
    const char* what;
    ImageListWriterOptions options;
    int count;
  };
  const Case cases[] = {
      {"32-bit with alpha, two rows", {4, 32, false}, 6},
      {"32-bit with alpha and mask", {4, 32, true}, 3},
      {"24-bit with mask", {4, 24, true}, 5},
      {"8-bit palette with mask, one a row (newer layout)", {1, 8, true, 0x0600}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cells of 16 by 12 keep width and height apart, so a decoder that swaps them fails the size
    // checks.
    const std::vector<Image> source = Pictures(c.count, 16, 12);
    const ImageListData list = DecodeImageListData(ImageListWriter::Write(source, 16, 12, c.options));
    EXPECT_EQ(list.width, 16);
    EXPECT_EQ(list.height, 12);
    ASSERT_EQ(list.images.size(), source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      ASSERT_EQ(list.images[i].width, 16);
      ASSERT_EQ(list.images[i].height, 12);
      // (5,5) lies in the solid body, (15,11) is the white marker at cx - 1, cy - 1, and only the
      // low byte of (0,0) is checked: its transparency must survive, whatever colour bytes the
      // format keeps for it.
      EXPECT_EQ(list.images[i].PixelAt(5, 5), source[i].PixelAt(5, 5)) << "image " << i;
      EXPECT_EQ(list.images[i].PixelAt(15, 11), 0xFFFFFFFFu) << "image " << i;
      EXPECT_EQ(list.images[i].PixelAt(0, 0) & 0xFF, 0u) << "image " << i;
    }
  }
}

TEST(ImageListDataTest, WithoutMaskOrAlphaEveryPixelIsOpaqueAndAnEmptyListNeedsNoStrip) {
  const std::vector<Image> source = Pictures(2, 8, 8);
  const ImageListData list = DecodeImageListData(ImageListWriter::Write(source, 8, 8, {4, 24, false}));
  ASSERT_EQ(list.images.size(), 2u);
  // With neither alpha nor mask, the transparent top-left pixel 0x00000000 comes back as
  // 0x000000FF: colour bytes still zero, alpha forced opaque.
  EXPECT_EQ(list.images[1].PixelAt(0, 0), 0x000000FFu);
  EXPECT_EQ(list.images[1].PixelAt(3, 3), source[1].PixelAt(3, 3));

  // The first 28 bytes of an empty list's encoding are its header alone, and for an empty list
  // that header decodes without any bitmap after it.
  std::string header = ImageListWriter::Write({}, 16, 16).substr(0, 28);
  EXPECT_TRUE(DecodeImageListData(header).images.empty());
}

TEST(ImageListDataTest, DamagedDataIsRefused) {
  const std::string good = ImageListWriter::Write(Pictures(5, 16, 16), 16, 16, {4, 24, true});
  // Each case is the good encoding with one field overwritten in place; u16 writes its value low
  // byte first.
  auto with = [&](size_t at, std::string bytes) {
    std::string d = good;
    d.replace(at, bytes.size(), bytes);
    return d;
  };
  auto u16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  // The bitmap begins right after the 28-byte header, so bmp + n patches a field inside the bitmap
  // rather than in the header.
  const size_t bmp = 28;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"too short for the header", good.substr(0, 20)},
      {"another signature", with(0, "XX")},
      {"unknown version", with(2, u16(0x0999))},
      {"images of no width", with(10, u16(0))},
      {"images wider than the limit", with(10, u16(4000))},
      {"more images than the strip holds", with(4, u16(9))},
      {"no bitmap after the header", good.substr(0, 28)},
      {"pixels cut off", good.substr(0, 28 + 54 + 100)},
      {"the mask cut off", good.substr(0, good.size() - 10)},
      {"a compressed strip", with(bmp + 30, std::string("\x01\0\0\0", 4))},
      {"a strip of 7 bits per pixel", with(bmp + 28, u16(7))},
      {"a strip of a negative width", with(bmp + 18, std::string("\xFF\xFF\xFF\xFF", 4))},
      {"a pixel offset past the end", with(bmp + 10, std::string("\xFF\xFF\xFF\x7F", 4))},
      {"a bitmap without its signature", with(bmp, "XY")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      DecodeImageListData(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      // Every refusal names the image list in its message, whichever check caught it.
      EXPECT_NE(std::string(e.what()).find("image list"), std::string::npos) << e.what();
    }
  }
  // The count and total size are bounded before anything is decoded.
  ImageListLimits small;
  // The good data holds five images, one more than this limit allows.
  small.max_images = 4;
  EXPECT_THROW(DecodeImageListData(good, small), FormatError);
  // Reset to the defaults so that only the pixel-byte limit is tight: five 16 by 16 images are
  // 1280 pixels, above 1000 at any size per pixel.
  small = {};
  small.max_pixel_bytes = 1000;
  EXPECT_THROW(DecodeImageListData(good, small), FormatError);
}

}  // namespace
}  // namespace kestrune::ui
