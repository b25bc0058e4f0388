// Packing a folder into site and internal archives.
#include "package_writer/site_packer.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "package_writer/archive_writer.h"
#include "package_writer/named_stream_writer.h"

namespace kestrune::tools {
namespace {

// Returns paths relative to `folder`, sorted so the archive order does not depend on the order of
// directory iteration. Throws when `folder` is not a directory. Empty folders are collected only
// when a vector is passed, and a directory reached through a symlink is not counted as one.
std::vector<std::filesystem::path> FilesBelow(const std::string& folder,
                                              std::vector<std::filesystem::path>* empty_folders = nullptr) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(folder)) throw std::runtime_error("not a folder: " + folder);
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) {
      files.push_back(fs::relative(item.path(), folder));
    } else if (empty_folders && item.is_directory() && !item.is_symlink() && fs::is_empty(item.path())) {
      empty_folders->push_back(fs::relative(item.path(), folder));
    }
  }
  std::sort(files.begin(), files.end());
  if (empty_folders) std::sort(empty_folders->begin(), empty_folders->end());
  return files;
}

std::string ReadFileBelow(const std::string& folder, const std::filesystem::path& relative) {
  std::ifstream in(std::filesystem::path(folder) / relative, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + relative.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Entry names use backslashes, so "css/site.css" becomes css\site.css.
std::string PackageName(const std::filesystem::path& relative) {
  std::string name = relative.generic_string();
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

}  // namespace

std::vector<std::string> SplitMaskList(const std::string& text) {
  std::vector<std::string> masks;
  std::string mask;
  const auto flush = [&] {
    const size_t first = mask.find_first_not_of(' ');
    const size_t last = mask.find_last_not_of(' ');
    if (first != std::string::npos) masks.push_back(mask.substr(first, last - first + 1));
    mask.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';') {
      flush();
    } else {
      mask += c;
    }
  }
  flush();
  return masks;
}

bool IsPhpReadableFile(const std::string& relative_path, const std::vector<std::string>& masks) {
  if (masks.empty()) return !EqualsIgnoreAsciiCase(relative_path, "php.ini");
  const size_t slash = relative_path.find_last_of('/');
  const std::string file_name = slash == std::string::npos ? relative_path : relative_path.substr(slash + 1);
  for (const std::string& mask : masks) {
    const bool whole_path = mask.find('/') != std::string::npos;
    if (fnmatch(mask.c_str(), (whole_path ? relative_path : file_name).c_str(), FNM_CASEFOLD) == 0) return true;
  }
  return false;
}

PackedFolder PackSiteFolder(const std::string& folder, const std::string& key, uint32_t iv_low, uint32_t iv_high,
                            const SitePackOptions& options) {
  namespace fs = std::filesystem;
  std::vector<fs::path> empty_folders;
  const std::vector<fs::path> files = FilesBelow(folder, &empty_folders);

  ArchiveWriter site, internal;
  // Both archives share the same key and IV words.
  site.SetKey(key, iv_low, iv_high);
  internal.SetKey(key, iv_low, iv_high);
  PackedFolder packed;
  for (const fs::path& relative : files) {
    std::string data = ReadFileBelow(folder, relative);
    std::string name = PackageName(relative);
    // Files below a top folder named tzvint (any case) go to the internal archive with the
    // 7-character prefix removed. Internal entries never get kind 3.
    const bool is_internal = StartsWithIgnoreAsciiCase(name, "tzvint\\");
    if (is_internal) name.erase(0, 7);
    const uint16_t kind = !is_internal && IsPhpReadableFile(relative.generic_string(), options.php_file_masks) ? 3 : 0;
    (is_internal ? internal : site).Add(name, std::move(data), ArchiveWriter::MethodForName(name), kind);
    ++(is_internal ? packed.internal_entries : packed.site_entries);
    if (kind == 3) ++packed.php_files;
  }
  // Each empty folder becomes a stored, zero-length site entry whose name ends in a backslash;
  // those below tzvint are skipped.
  for (const fs::path& relative : empty_folders) {
    const std::string name = PackageName(relative) + "\\";
    if (StartsWithIgnoreAsciiCase(name, "tzvint\\")) continue;
    site.Add(name, std::string(), 0, 0);
    ++packed.site_entries;
    ++packed.empty_folders;
  }
  // The internal archive is never left without entries: when no file went there, it gets a
  // placeholder entry holding an empty named-stream file, so its record count is zero.
  if (packed.internal_entries == 0) {
    internal.Add(kPlaceholderStreamsEntry, WriteNamedStreamFile({}), 1);
    packed.internal_entries = 1;
  }
  // With no site entries the site archive stays an empty string, while the internal archive is
  // always built.
  if (packed.site_entries > 0) packed.site_archive = site.Build();
  packed.internal_archive = internal.Build();
  return packed;
}

// The runtime archive gets no key, so it is written unenciphered. Its entries all have kind 0,
// empty folders are ignored, and Build runs even when the folder holds no files.
std::string PackRuntimeFolder(const std::string& folder, size_t* entries) {
  ArchiveWriter runtime;
  const std::vector<std::filesystem::path> files = FilesBelow(folder);
  for (const auto& relative : files) {
    const std::string name = PackageName(relative);
    runtime.Add(name, ReadFileBelow(folder, relative), ArchiveWriter::MethodForName(name));
  }
  if (entries) *entries = files.size();
  return runtime.Build();
}

}  // namespace kestrune::tools
