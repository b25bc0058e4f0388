// Packs a publication folder into the package's site and internal archives: files below the
// folder "tzvint" go to the internal archive (without that prefix), all others to the site
// archive; names use "\" between folders, modules (.dll, .exe) get method 2, PHP pages kind 3.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::tools {

struct PackedFolder {
  std::string site_archive;
  std::string internal_archive;
  size_t site_entries = 0;
  size_t internal_entries = 0;
};

// The name of the empty named-stream container that an internal archive with no files of its
// own receives, so that it always has an entry.
inline constexpr const char* kPlaceholderStreamsEntry = "streams.dat";

// Throws std::runtime_error for a folder that cannot be read.
PackedFolder PackSiteFolder(const std::string& folder, const std::string& key, uint32_t iv_low, uint32_t iv_high);

// Packs every file below folder into a runtime archive (not enciphered, names with "\");
// *entries receives their number. Throws std::runtime_error for a folder that cannot be read.
std::string PackRuntimeFolder(const std::string& folder, size_t* entries = nullptr);

}  // namespace kestrune::tools
