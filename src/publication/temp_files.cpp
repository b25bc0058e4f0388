/*
 * Builds temporary file and folder names inside a given folder from at most three characters of a
 * prefix and hexadecimal digits. CreateTempFileName either only forms a name from a caller's
 * number, or creates an empty file under a random name. CreateTempFolder creates a folder under a
 * random name. Both creating paths retry on name clashes and report any other failure as an Error
 * carrying the system's message.
 */
#include "publication/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/error.h"

namespace kestrune {
namespace {

constexpr int kAttempts = 100;

// The first `count` characters (not bytes) of UTF-8 text.
std::string_view FirstCharacters(std::string_view text, size_t count) {
  // A UTF-8 character's lead byte is followed by continuation bytes of the form 10xxxxxx, which
  // are skipped here; for "é" (C3 A9) and count 1 the end becomes 2.
  size_t end = 0;
  for (size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

std::string Hex(uint32_t value, int digits) {
  char buffer[16];
  // The buffer holds the at most 8 digits of a 32-bit value plus the terminator; digits is a
  // minimum width, so larger values print in full.
  std::snprintf(buffer, sizeof buffer, "%0*X", digits, value);
  return buffer;
}

std::string PathIn(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

std::string RandomName(std::string_view prefix, std::string_view suffix) {
  std::random_device random;
  return std::string(FirstCharacters(prefix, 3)) + Hex(static_cast<uint32_t>(random()), 8) +
         std::string(suffix);
}

[[noreturn]] void ThrowSystemError(int error) { throw Error(std::strerror(error)); }

}  // namespace

std::string CreateTempFileName(std::string_view folder, std::string_view prefix, uint32_t unique) {
  if (unique != 0) {
    // This branch neither creates nor checks the file. Prefix "phpfile" with unique 0x12345 gives
    // "php2345.tmp", and 0x10000 gives "php0.tmp".
    return PathIn(folder, std::string(FirstCharacters(prefix, 3)) + Hex(unique & 0xFFFF, 1) + ".tmp");
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string path = PathIn(folder, RandomName(prefix, ".tmp"));
    // O_EXCL makes the creation fail with EEXIST when the name already exists, O_NOFOLLOW refuses
    // a link at that path, and 0600 keeps the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) ThrowSystemError(errno);
  }
  // After 100 clashing names the clash itself is reported.
  ThrowSystemError(EEXIST);
}

std::string CreateTempFolder(std::string_view parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string path = PathIn(parent, RandomName(prefix, ""));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) ThrowSystemError(errno);
  }
  ThrowSystemError(EEXIST);
}

}  // namespace kestrune
