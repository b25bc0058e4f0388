// Packing a folder into site and internal archives.
#include "package_writer/site_packer.h"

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

std::vector<std::filesystem::path> FilesBelow(const std::string& folder) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(folder)) throw std::runtime_error("not a folder: " + folder);
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(folder))
    if (item.is_regular_file()) files.push_back(fs::relative(item.path(), folder));
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFileBelow(const std::string& folder, const std::filesystem::path& relative) {
  std::ifstream in(std::filesystem::path(folder) / relative, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + relative.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string PackageName(const std::filesystem::path& relative) {
  std::string name = relative.generic_string();
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

}  // namespace

PackedFolder PackSiteFolder(const std::string& folder, const std::string& key, uint32_t iv_low, uint32_t iv_high) {
  namespace fs = std::filesystem;
  const std::vector<fs::path> files = FilesBelow(folder);

  ArchiveWriter site, internal;
  site.SetKey(key, iv_low, iv_high);
  internal.SetKey(key, iv_low, iv_high);
  PackedFolder packed;
  for (const fs::path& relative : files) {
    std::string data = ReadFileBelow(folder, relative);
    std::string name = PackageName(relative);
    const bool is_internal = StartsWithIgnoreAsciiCase(name, "tzvint\\");
    if (is_internal) name.erase(0, 7);
    const uint16_t kind = EndsWithIgnoreAsciiCase(name, ".php") && !is_internal ? 3 : 0;
    (is_internal ? internal : site).Add(name, std::move(data), ArchiveWriter::MethodForName(name), kind);
    ++(is_internal ? packed.internal_entries : packed.site_entries);
  }
  if (packed.internal_entries == 0) {
    internal.Add(kPlaceholderStreamsEntry, WriteNamedStreamFile({}), 1);
    packed.internal_entries = 1;
  }
  if (packed.site_entries > 0) packed.site_archive = site.Build();
  packed.internal_archive = internal.Build();
  return packed;
}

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
