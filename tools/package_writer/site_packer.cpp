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

PackedFolder PackSiteFolder(const std::string& folder, const std::string& key, uint32_t iv_low,
                            uint32_t iv_high) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(folder)) throw std::runtime_error("not a folder: " + folder);
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(folder))
    if (item.is_regular_file()) files.push_back(fs::relative(item.path(), folder));
  std::sort(files.begin(), files.end());

  ArchiveWriter site, internal;
  site.SetKey(key, iv_low, iv_high);
  internal.SetKey(key, iv_low, iv_high);
  PackedFolder packed;
  for (const fs::path& relative : files) {
    std::ifstream in(fs::path(folder) / relative, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + relative.string());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = relative.generic_string();
    std::replace(name.begin(), name.end(), '/', '\\');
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

}  // namespace kestrune::tools
