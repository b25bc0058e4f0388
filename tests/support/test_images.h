// Small pictures made in memory for tests: PNG (RGBA, so with alpha) and 24-bit BMP files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/image.h"

namespace kestrune::testing {

inline void PutBigEndian32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

inline void PutLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A picture of one colour (0xRRGGBBAA) everywhere.
inline ui::Image SolidImage(int width, int height, uint32_t rgba) {
  ui::Image image;
  image.width = width;
  image.height = height;
  for (int i = 0; i < width * height; ++i) {
    for (int shift = 24; shift >= 0; shift -= 8) image.rgba.push_back(static_cast<uint8_t>(rgba >> shift));
  }
  return image;
}

inline void SetPixel(ui::Image& image, int x, int y, uint32_t rgba) {
  uint8_t* pixel = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
  for (int i = 0; i < 4; ++i) pixel[i] = static_cast<uint8_t>(rgba >> (24 - 8 * i));
}

// The PNG file of an RGBA picture. declared_width / declared_height, when not 0, replace the
// size written in the header (a picture that claims another size than its data has).
inline std::string EncodeTestPng(const ui::Image& image, uint32_t declared_width = 0, uint32_t declared_height = 0) {
  auto chunk = [](std::string& out, const char* type, const std::string& data) {
    PutBigEndian32(out, static_cast<uint32_t>(data.size()));
    std::string typed = std::string(type, 4) + data;
    out += typed;
    PutBigEndian32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
  };
  std::string png = "\x89PNG\r\n\x1A\n";
  std::string header;
  PutBigEndian32(header, declared_width ? declared_width : static_cast<uint32_t>(image.width));
  PutBigEndian32(header, declared_height ? declared_height : static_cast<uint32_t>(image.height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  std::string raw;
  for (int y = 0; y < image.height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&image.rgba[static_cast<size_t>(y) * image.width * 4]), image.width * 4);
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

// A 24-bit BMP file of one colour (0xRRGGBB).
inline std::string EncodeTestBmp(int width, int height, uint32_t rgb) {
  const int row = (width * 3 + 3) / 4 * 4;
  std::string bmp = "BM";
  PutLittleEndian(bmp, 54 + row * height, 4);
  PutLittleEndian(bmp, 0, 4);
  PutLittleEndian(bmp, 54, 4);
  PutLittleEndian(bmp, 40, 4);
  PutLittleEndian(bmp, width, 4);
  PutLittleEndian(bmp, height, 4);
  PutLittleEndian(bmp, 1, 2);
  PutLittleEndian(bmp, 24, 2);
  PutLittleEndian(bmp, 0, 4);
  PutLittleEndian(bmp, row * height, 4);
  PutLittleEndian(bmp, 2835, 4);
  PutLittleEndian(bmp, 2835, 4);
  PutLittleEndian(bmp, 0, 4);
  PutLittleEndian(bmp, 0, 4);
  for (int y = 0; y < height; ++y) {
    std::string line;
    for (int x = 0; x < width; ++x) {
      line += static_cast<char>(rgb & 0xFF);
      line += static_cast<char>((rgb >> 8) & 0xFF);
      line += static_cast<char>((rgb >> 16) & 0xFF);
    }
    line.resize(row, '\0');
    bmp += line;
  }
  return bmp;
}

}  // namespace kestrune::testing
