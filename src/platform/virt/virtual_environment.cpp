/*
 * Shared helpers over any VirtualEnvironment: a check and a normalization that bring path text
 * into the environment's own form, and two ways to fill a virtual file in one call through the
 * writer CreateVirtualFile returns, from a byte span or from a stream read in 64 KiB blocks.
 */
#include "platform/virt/virtual_environment.h"

#include <algorithm>

#include "base/error.h"

namespace kestrune::virt {

bool IsNormalVirtualPath(const std::string& text) {
  if (text.size() < 2 || text.front() != '/' || text.back() == '/') return false;
  for (size_t at = 1; at <= text.size();) {
    const size_t end = std::min(text.find('/', at), text.size());
    const size_t length = end - at;
    // Rejects empty, "." and ".." parts: in "/a/../b" the part starting at index 3 has length 2
    // and fails.
    if (length == 0 || (text[at] == '.' && (length == 1 || (length == 2 && text[at + 1] == '.')))) return false;
    at = end + 1;
  }
  return true;
}

std::filesystem::path NormalizeVirtualPath(const std::filesystem::path& path) {
  if (IsNormalVirtualPath(path.native())) return path;
  if (!path.is_absolute()) return {};
  std::filesystem::path normal = path.lexically_normal();
  // lexically_normal leaves "/a/b/" with an empty filename, so the trailing separator is dropped
  // here, except for the root itself.
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

bool WriteVirtualFile(VirtualEnvironment& environment, const std::filesystem::path& path,
                      std::span<const uint8_t> bytes, const VirtualFileOptions& options) {
  auto writer = environment.CreateVirtualFile(path, options);
  if (!writer) return false;
  writer->Write(bytes);
  writer->Close();
  return true;
}

bool WriteVirtualFile(VirtualEnvironment& environment, const std::filesystem::path& path, std::istream& source,
                      const VirtualFileOptions& options) {
  auto writer = environment.CreateVirtualFile(path, options);
  if (!writer) return false;
  char buffer[65536];
  while (source) {
    source.read(buffer, sizeof buffer);
    std::streamsize got = source.gcount();
    if (got <= 0) break;
    writer->Write(std::string_view(buffer, static_cast<size_t>(got)));
  }
  if (source.bad()) throw Error("Cannot read the data for the virtual file " + path.string());
  writer->Close();
  return true;
}

}  // namespace kestrune::virt
