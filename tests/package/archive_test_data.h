// Shared fixtures of the archive tests: deterministic sample bytes and temporary files.
#pragma once

#include "support/scratch_folder.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace kestrune::testing_archive {

// Text-like bytes with x86 call/jump opcodes sprinkled in, so every method has work to do.
inline std::string SampleBytes(size_t size, uint32_t seed = 1) {
  std::mt19937 random(seed);
  static constexpr char kWords[] = "<div class=\"page\">archive entry text ";
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    const uint32_t pick = random() % 16;
    if (pick == 0) {
      out += std::string("\xE8\x10\x20\x00\x00", 5);
    } else if (pick == 1) {
      out += std::string("\xE9\xF0\xFF\xFF\xFF", 5);
    } else if (pick == 2) {
      out.push_back(static_cast<char>(random()));
    } else {
      out += kWords[random() % (sizeof kWords - 1)];
    }
  }
  out.resize(size);
  return out;
}

// Random bytes that brotli cannot shrink.
inline std::string NoiseBytes(size_t size, uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

using TempFolder = kestrune::testing::ScratchFolder;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kestrune::testing_archive
