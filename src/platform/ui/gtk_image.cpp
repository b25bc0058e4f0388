// Decoding pictures with GdkPixbuf, restricted to the formats the shell shows.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <cstring>

#include "platform/ui/image.h"

namespace kestrune::ui {
namespace {

// Chooses the GdkPixbuf loader by the leading bytes rather than by any name; the icon check runs
// only when icons is set, so icon data otherwise gives null and is refused.
const char* LoaderFor(std::string_view bytes, bool icons) {
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  if (icons && starts(std::string_view("\0\0\1\0", 4))) return "ico";
  if (starts("\x89PNG\r\n\x1A\n")) return "png";
  if (starts("\xFF\xD8\xFF")) return "jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  if (starts("BM")) return "bmp";
  return nullptr;
}

// Reads count bytes (at most 4) starting at at, most significant first; the caller must have
// checked that at + count fits. Example: bytes 0x01 0x02 give 258.
uint32_t BigEndian(std::string_view bytes, size_t at, size_t count) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// Same as BigEndian but least significant first: bytes 0x01 0x02 give 513.
uint32_t LittleEndian(std::string_view bytes, size_t at, size_t count) {
  uint32_t value = 0;
  for (size_t i = count; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

struct Size {
  int64_t width = 0;
  int64_t height = 0;
};

// The size a file's header declares, read before any decoder allocates for it; nothing when
// the header is too short to tell (the decoder then refuses the file itself).
std::optional<Size> DeclaredSize(std::string_view type, std::string_view bytes) {
  // The width is read from bytes 16 to 19 and the height from bytes 20 to 23, so at least 24 bytes
  // are needed.
  if (type == "png") {
    if (bytes.size() < 24) return std::nullopt;
    return Size{BigEndian(bytes, 16, 4), BigEndian(bytes, 20, 4)};
  }
  // Icon entries are at most 256 pixels a side; the loader's size check covers embedded PNGs.
  if (type == "ico") return std::nullopt;
  if (type == "gif") {
    if (bytes.size() < 10) return std::nullopt;
    // Two-byte little-endian width and height at offsets 6 and 8.
    return Size{LittleEndian(bytes, 6, 2), LittleEndian(bytes, 8, 2)};
  }
  if (type == "bmp") {
    if (bytes.size() < 26) return std::nullopt;
    // A four-byte header size of 12 means two-byte dimensions at 18 and 20; any other size uses
    // signed four-byte ones at 18 and 22.
    if (LittleEndian(bytes, 14, 4) == 12) return Size{LittleEndian(bytes, 18, 2), LittleEndian(bytes, 20, 2)};
    const auto width = static_cast<int32_t>(LittleEndian(bytes, 18, 4));
    const auto height = static_cast<int32_t>(LittleEndian(bytes, 22, 4));
    // Taken as absolute values so a negative dimension is judged by its magnitude; widening to
    // int64 first keeps abs of the smallest int32 from overflowing.
    return Size{std::abs(static_cast<int64_t>(width)), std::abs(static_cast<int64_t>(height))};
  }
  // JPEG: the first start-of-frame marker holds the size.
  size_t at = 2;
  // Walks marker segments from offset 2; each step needs the marker and a two-byte length in
  // range.
  while (at + 4 <= bytes.size()) {
    if (static_cast<uint8_t>(bytes[at]) != 0xFF) return std::nullopt;
    const uint8_t marker = static_cast<uint8_t>(bytes[at + 1]);
    // A repeated 0xFF is fill, skipped one byte at a time.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // These markers stand alone with no length field, so only the two marker bytes are skipped.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const uint32_t length = BigEndian(bytes, at + 2, 2);
    // Markers 0xC0 to 0xCF, except the three excluded, count as frame markers; the height is read
    // at offset 5 and the width at 7 past the marker.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > bytes.size()) return std::nullopt;
      return Size{BigEndian(bytes, at + 7, 2), BigEndian(bytes, at + 5, 2)};
    }
    if (length < 2) return std::nullopt;
    // The length counts its own two bytes, so a segment at 2 with length 16 moves the walk to 20.
    at += 2 + length;
  }
  return std::nullopt;
}

struct SizeCheck {
  bool too_large = false;
};

// Runs once the decoder knows the real size; it catches what DeclaredSize let through (icons,
// short headers) and also zero or negative sizes.
void OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  if (width > kMaxImageSide || height > kMaxImageSide || width <= 0 || height <= 0) {
    static_cast<SizeCheck*>(data)->too_large = true;
    // Keeps the loader from allocating the picture; the result is thrown away.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

std::optional<Image> Fail(std::string* problem, std::string why) {
  if (problem) *problem = std::move(why);
  return std::nullopt;
}

// Rejects oversized pictures twice: first by the declared header size before any decoder exists,
// then by the size the decoder reports.
std::optional<Image> Decode(std::string_view bytes, std::string* problem, bool icons) {
  const char* type = LoaderFor(bytes, icons);
  if (type == nullptr)
    return Fail(problem,
                icons ? "not an icon or a PNG, JPEG, GIF or BMP picture" : "not a PNG, JPEG, GIF or BMP picture");
  if (std::optional<Size> size = DeclaredSize(type, bytes);
      size && (size->width > kMaxImageSide || size->height > kMaxImageSide)) {
    return Fail(problem, "picture larger than " + std::to_string(kMaxImageSide) + " pixels");
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (loader == nullptr) {
    return Fail(problem, "no " + std::string(type) + " decoder: " + (error ? error->message : "no decoder"));
  }
  SizeCheck check;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(&OnSizePrepared), &check);
  // A write that succeeds still counts as a failure when the size check fired.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
            !check.too_large;
  // Close even after a failed write, as the loader demands.
  g_autoptr(GError) close_error = nullptr;
  // After a failed write the close error is not collected, so the write's error remains the
  // explanation.
  const bool closed = gdk_pixbuf_loader_close(loader, ok ? &close_error : nullptr);
  std::string why;
  if (error) why = error->message;
  // A close error replaces a write error as the reason given.
  if (close_error) why = close_error->message;
  if (check.too_large) return Fail(problem, "picture larger than " + std::to_string(kMaxImageSide) + " pixels");
  // The loader's own picture, borrowed.
  GdkPixbuf* pixbuf = (ok && closed) ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) return Fail(problem, why.empty() ? "damaged picture" : why);
  // Either way rgba holds a reference of its own, freed at scope end; add_alpha with FALSE adds an
  // opaque alpha channel without turning any colour transparent.
  g_autoptr(GdkPixbuf) rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                               : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  // Only 8-bit, four-channel pixels can be copied straight into the RGBA buffer.
  if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
    return Fail(problem, "unsupported pixel layout");
  }
  Image image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // The buffer is packed at exactly width * 4 bytes a row, while GdkPixbuf rows may be padded to
  // stride.
  image.rgba.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4);
  // Row-by-row copying drops that padding: with width 3, each row copies 12 bytes even if stride
  // is 16.
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(&image.rgba[static_cast<size_t>(y) * static_cast<size_t>(image.width) * 4],
                pixels + static_cast<size_t>(y) * static_cast<size_t>(stride), static_cast<size_t>(image.width) * 4);
  }
  return image;
}

}  // namespace

// The only difference between the two entry points is the icons flag, which allows icon data and
// changes the refusal text.
std::optional<Image> DecodeImage(std::string_view bytes, std::string* problem) { return Decode(bytes, problem, false); }

std::optional<Image> DecodeIconImage(std::string_view bytes, std::string* problem) {
  return Decode(bytes, problem, true);
}

}  // namespace kestrune::ui
