/*
 * Turns an image list's stored bytes into one RGBA picture per image. It checks the 28-byte header
 * against the caller's limits, then parses the image strip as a Bitmap and, when one follows, a
 * monochrome mask Bitmap. It then cuts the strip into cx by cy cells, row by row and left to
 * right. Alpha comes from the strip only for 32-bit pixels with some non-zero alpha; otherwise
 * pixels are opaque, and set mask bits make them transparent. Every failure leaves as a
 * FormatError whose message carries the "damaged image list data" prefix once.
 */
#include "platform/ui/image_list_data.h"

#include <cstdint>
#include <string>

#include "base/byte_reader.h"
#include "base/error.h"

namespace kestrune::ui {
namespace {

constexpr uint16_t kMagic = 0x4C49;  // "IL"
constexpr uint16_t kMaskFlag = 0x0001;
constexpr size_t kHeaderBytes = 28;
constexpr uint32_t kRgb = 0;
constexpr uint32_t kBitFields = 3;

// The prefix lets the catch at the end of DecodeImageListData recognise these messages and rethrow
// them unchanged.
[[noreturn]] void Fail(const std::string& what) { throw FormatError("damaged image list data: " + what); }

// Counts trailing zero bits; a zero mask gives 0. For example, 0x03E0 gives 5.
int LowestBit(uint32_t mask) {
  int shift = 0;
  while (mask && !(mask & 1u)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// A channel value under mask, stretched to 0..255.
uint8_t Channel(uint32_t pixel, uint32_t mask) {
  if (!mask) return 0;
  // Scales the field so that its largest value maps to 255. For example, mask 0x03E0 with a field
  // value of 16 gives 16 * 255 / 31 = 131.
  const uint32_t max = mask >> LowestBit(mask);
  return static_cast<uint8_t>(((pixel & mask) >> LowestBit(mask)) * 255u / max);
}

// One uncompressed (or bit-field) Windows bitmap file inside the data.
class Bitmap {
 public:
  Bitmap(std::string_view bytes, size_t start) {
    // Needs start <= bytes.size(), which both callers keep: kHeaderBytes is checked first, and
    // strip.end() lies inside the data.
    if (bytes.size() - start < 14 || bytes.substr(start, 2) != "BM") Fail("a bitmap is missing");
    ByteReader in(bytes);
    in.Seek(start + 2);
    in.Skip(8);  // file size and reserved words
    const uint32_t bits_offset = in.ReadU32();
    const size_t info_at = in.position();
    const uint32_t info_size = in.ReadU32();
    if (info_size < 40 || info_size > 1024) Fail("a bitmap header of " + std::to_string(info_size) + " bytes");
    const int32_t width = in.ReadI32();
    const int32_t height = in.ReadI32();
    const uint16_t planes = in.ReadU16();
    bpp_ = in.ReadU16();
    const uint32_t compression = in.ReadU32();
    in.Skip(12);  // image size, resolution
    const uint32_t colours_used = in.ReadU32();
    // A negative height marks rows stored top down; its magnitude is the real height.
    if (width <= 0 || width > kMaxImageSide || height == 0 || height < -kMaxImageSide || height > kMaxImageSide)
      Fail("a bitmap of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
    if (planes != 1) Fail("a bitmap with " + std::to_string(planes) + " planes");
    if (bpp_ != 1 && bpp_ != 4 && bpp_ != 8 && bpp_ != 16 && bpp_ != 24 && bpp_ != 32)
      Fail("a bitmap of " + std::to_string(bpp_) + " bits per pixel");
    if (compression == kBitFields) {
      if (bpp_ != 16 && bpp_ != 32) Fail("bit fields in a bitmap of " + std::to_string(bpp_) + " bits per pixel");
    } else if (compression != kRgb) {
      Fail("a compressed bitmap");
    }
    width_ = width;
    top_down_ = height < 0;
    height_ = top_down_ ? -height : height;

    // Bit-field masks sit right after the 40-byte part of the info header, whatever info_size
    // says.
    in.Seek(info_at + 40);
    if (compression == kBitFields) {
      // Within a larger header, else right after the 40-byte one.
      masks_[0] = in.ReadU32();
      masks_[1] = in.ReadU32();
      masks_[2] = in.ReadU32();
      if (!masks_[0] || !masks_[1] || !masks_[2]) Fail("an empty colour mask");
    } else if (bpp_ == 16) {
      masks_[0] = 0x7C00;
      masks_[1] = 0x03E0;
      masks_[2] = 0x001F;
    }
    // The palette follows the whole info header. colours_used of 0 means the full 2^bpp entries,
    // for example 256 at 8 bpp.
    if (bpp_ <= 8) {
      in.Seek(info_at + info_size);
      const uint32_t max_colours = 1u << bpp_;
      if (colours_used > max_colours) Fail(std::to_string(colours_used) + " palette colours");
      const uint32_t colours = colours_used ? colours_used : max_colours;
      palette_.reserve(colours);
      for (uint32_t i = 0; i < colours; ++i) palette_.push_back(in.ReadU32());
    }

    // Rows are padded to 4 bytes. For example, 10 pixels at 24 bpp make 240 bits, which round up
    // to 32 bytes.
    stride_ = (static_cast<size_t>(width_) * bpp_ + 31) / 32 * 4;
    const size_t bits_at = start + bits_offset;
    const size_t bits_size = stride_ * static_cast<size_t>(height_);
    // bits_at is compared with the size before the subtraction, so the subtraction cannot wrap.
    if (bits_offset < 14 + info_size || bits_at > bytes.size() || bytes.size() - bits_at < bits_size)
      Fail("the pixels of a bitmap run past the end of the data");
    // Points into `bytes`, so the Bitmap must not outlive that data.
    bits_ = reinterpret_cast<const uint8_t*>(bytes.data()) + bits_at;
    end_ = bits_at + bits_size;
  }

  int width() const { return width_; }
  int height() const { return height_; }
  int bpp() const { return bpp_; }
  size_t end() const { return end_; }

  // The raw value of a pixel: a palette index, or the packed colour.
  uint32_t Raw(int x, int y) const {
    // In a bottom-up bitmap, y = 0 is the last stored row.
    const uint8_t* row = bits_ + stride_ * static_cast<size_t>(top_down_ ? y : height_ - 1 - y);
    switch (bpp_) {
      case 1:
        // Sub-byte pixels are read most significant bits first, so for 4 bpp the even x is the
        // high nibble.
        return (row[x / 8] >> (7 - x % 8)) & 1u;
      case 4:
        return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xFu;
      case 8:
        return row[x];
      case 16:
        return row[x * 2] | (row[x * 2 + 1] << 8);
      case 24:
        return row[x * 3] | (row[x * 3 + 1] << 8) | (uint32_t{row[x * 3 + 2]} << 16);
      default:
        return row[x * 4] | (row[x * 4 + 1] << 8) | (uint32_t{row[x * 4 + 2]} << 16) | (uint32_t{row[x * 4 + 3]} << 24);
    }
  }

  // The colour as 0xAARRGGBB; the alpha byte only 32-bit pixels without bit fields have.
  uint32_t Argb(int x, int y) const {
    const uint32_t raw = Raw(x, y);
    if (bpp_ <= 8) {
      // A palette shorter than the depth allows: indexes past it are black.
      return raw < palette_.size() ? palette_[raw] & 0x00FFFFFFu : 0;
    }
    // Masks are set for bit fields and for plain 16 bpp (5-5-5). This colour carries alpha 0.
    if (masks_[0]) {
      return (uint32_t{Channel(raw, masks_[0])} << 16) | (uint32_t{Channel(raw, masks_[1])} << 8) |
             Channel(raw, masks_[2]);
    }
    return raw;  // 24-bit has no alpha byte: 0
  }
  // True only for 32-bit pixels without bit fields, the one case whose top byte Argb passes
  // through.
  bool HasAlphaByte() const { return bpp_ == 32 && !masks_[0]; }

 private:
  int width_ = 0;
  int height_ = 0;
  bool top_down_ = false;
  int bpp_ = 0;
  uint32_t masks_[3] = {0, 0, 0};
  std::vector<uint32_t> palette_;
  size_t stride_ = 0;
  const uint8_t* bits_ = nullptr;
  size_t end_ = 0;
};

}  // namespace

ImageListData DecodeImageListData(std::string_view bytes, const ImageListLimits& limits) {
  try {
    if (bytes.size() < kHeaderBytes) Fail("the header is incomplete");
    ByteReader in(bytes);
    if (in.ReadU16() != kMagic) Fail("the signature IL is missing");
    const uint16_t version = in.ReadU16();
    if (version != 0x0101 && version != 0x0600) Fail("unknown version " + std::to_string(version));
    const uint16_t count = in.ReadU16();
    in.Skip(4);  // maximum and grow counts
    const uint16_t cx = in.ReadU16();
    const uint16_t cy = in.ReadU16();
    in.Skip(4);  // background colour
    const uint16_t flags = in.ReadU16();
    if (cx == 0 || cy == 0 || cx > limits.max_side || cy > limits.max_side)
      Fail("images of " + std::to_string(cx) + " x " + std::to_string(cy) + " pixels");
    if (count > limits.max_images) Fail(std::to_string(count) + " images, more than the limit");
    // The total cannot exceed size_t for 16-bit counts and sides. For example, 100 images of 16 by
    // 16 need 102400 bytes.
    const size_t pixel_bytes = size_t{count} * cx * cy * 4;
    if (pixel_bytes > limits.max_pixel_bytes) Fail("the pictures are larger than the limit");

    ImageListData list;
    list.width = cx;
    list.height = cy;
    // An empty list returns without reading any bitmap.
    if (count == 0) return list;

    const Bitmap strip(bytes, kHeaderBytes);
    // A strip narrower or lower than one cell gives 0 columns or rows and fails the count check
    // below, so index % columns never divides by zero. For example, a strip 64 pixels wide with cx
    // 16 has 4 columns.
    const int columns = strip.width() / cx;
    const int rows = strip.height() / cy;
    if (static_cast<size_t>(columns) * static_cast<size_t>(rows) < count)
      Fail("the bitmap holds fewer than " + std::to_string(count) + " images");
    std::optional<Bitmap> mask;
    // A masked list's mask follows the strip; a list written without the flag may still carry one.
    if (strip.end() + 2 <= bytes.size() && bytes.substr(strip.end(), 2) == "BM") {
      mask.emplace(bytes, strip.end());
      if (mask->bpp() != 1) Fail("the mask is not a monochrome bitmap");
      if (mask->width() < columns * cx || mask->height() < rows * cy) Fail("the mask is smaller than the images");
    } else if ((flags & kMaskFlag) && strip.end() < bytes.size()) {
      Fail("the mask is missing");
    }

    list.images.reserve(count);
    for (int index = 0; index < count; ++index) {
      // Example: index 5 with 4 columns of 16 by 16 cells gives left 16 and top 16.
      const int left = index % columns * cx;
      const int top = index / columns * cy;
      Image image;
      image.width = cx;
      image.height = cy;
      image.rgba.resize(static_cast<size_t>(cx) * cy * 4);
      bool any_alpha = false;
      for (int y = 0; y < cy; ++y) {
        for (int x = 0; x < cx; ++x) {
          // Stays inside the strip, because columns * cx and rows * cy never exceed its size.
          const uint32_t argb = strip.Argb(left + x, top + y);
          uint8_t* p = &image.rgba[(static_cast<size_t>(y) * cx + static_cast<size_t>(x)) * 4];
          p[0] = static_cast<uint8_t>(argb >> 16);
          p[1] = static_cast<uint8_t>(argb >> 8);
          p[2] = static_cast<uint8_t>(argb);
          p[3] = static_cast<uint8_t>(argb >> 24);
          any_alpha = any_alpha || p[3] != 0;
        }
      }
      // Pictures without an alpha channel (or with an empty one) are opaque but for the mask.
      const bool use_alpha = strip.HasAlphaByte() && any_alpha;
      for (int y = 0; y < cy; ++y) {
        for (int x = 0; x < cx; ++x) {
          uint8_t& alpha = image.rgba[(static_cast<size_t>(y) * cx + static_cast<size_t>(x)) * 4 + 3];
          if (!use_alpha) alpha = 0xFF;
          // A set mask bit clears alpha even where the strip's own alpha was kept.
          if (mask && mask->Raw(left + x, top + y)) alpha = 0;
        }
      }
      list.images.push_back(std::move(image));
    }
    return list;
  } catch (const FormatError& e) {
    const std::string what = e.what();
    // Messages from Fail already start with the prefix and pass through unchanged. Any other
    // FormatError raised inside the try gains the prefix.
    if (what.rfind("damaged image list data", 0) == 0) throw;
    throw FormatError("damaged image list data: " + what);
  }
}

}  // namespace kestrune::ui
