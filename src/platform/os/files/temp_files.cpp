// Temporary file and folder names made new under a random number, never over an existing name.
#include "platform/os/files/temp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "base/error.h"
#include "base/text.h"
#include "platform/os/files/private_file.h"
#include "platform/os/system/system_error.h"

namespace kestrune::os {
namespace {

constexpr int kAttempts = 100;

// The first `count` characters (not bytes) of UTF-8 text.
std::string_view FirstCharacters(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

std::string Hex(uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*X", digits, value);
  return buffer;
}

std::string PathIn(std::string_view folder, std::string_view name) {
  return WithTrailingSlash(folder) + std::string(name);
}

std::string RandomName(std::string_view prefix, std::string_view suffix) {
  std::random_device random;
  return std::string(FirstCharacters(prefix, 3)) + Hex(static_cast<uint32_t>(random()), 8) + std::string(suffix);
}

}  // namespace

std::string CreateTempFileName(std::string_view folder, std::string_view prefix, uint32_t unique) {
  if (unique != 0) {
    return PathIn(folder, std::string(FirstCharacters(prefix, 3)) + Hex(unique & 0xFFFF, 1) + ".tmp");
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string path = PathIn(folder, RandomName(prefix, ".tmp"));
    // An empty file holds nothing worth a flush; the name is what the caller wants.
    if (os::WritePrivateFile(path, "", {.create_new = true, .durable = false})) return path;
  }
  os::ThrowSystemError("Cannot create a temporary file in " + std::string(folder), EEXIST);
}

std::string CreateTempFolder(std::string_view parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string path = PathIn(parent, RandomName(prefix, ""));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) os::ThrowSystemError("Cannot create " + path, errno);
  }
  os::ThrowSystemError("Cannot create a temporary folder in " + std::string(parent), EEXIST);
}

}  // namespace kestrune::os
