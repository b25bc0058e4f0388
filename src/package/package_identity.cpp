/*
 * Derives a short text from an executable's size and a hash of its trailing bytes. An empty string
 * means the file could not be opened, was empty or could not be read.
 */
#include "package/package_identity.h"

#include <cstdint>
#include <cstdio>
#include <fstream>

namespace kestrune {
namespace {

constexpr std::streamoff kTailBytes = 64 * 1024;

}  // namespace

std::string PackageIdentity(const std::string& publication_file) {
  std::ifstream in(publication_file, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  // A file of 64 KiB or less is hashed whole.
  const std::streamoff start = size > kTailBytes ? size - kTailBytes : 0;
  in.seekg(start);
  std::string tail(static_cast<size_t>(size - start), '\0');
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return {};
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : tail) hash = (hash ^ c) * 0x100000001b3ull;
  char text[48];
  // The text is the decimal size, a dash and 16 hex digits of the hash, which fits well within the
  // 48-byte buffer.
  std::snprintf(text, sizeof text, "%lld-%016llx", static_cast<long long>(size), static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace kestrune
