// Packs a publication folder into the package's site and internal archives: files below the
// folder "tzvint" go to the internal archive (without that prefix), all others to the site
// archive; names use "\" between folders, modules (.dll, .exe) get method 2. Every site file
// that PHP may read gets kind 3 (written where PHP finds it at start), unless masks narrow that;
// an empty folder becomes an entry named after it with a trailing "\", so the start makes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::tools {

struct PackedFolder {
  std::string site_archive;
  std::string internal_archive;
  size_t site_entries = 0;
  size_t internal_entries = 0;
  size_t php_files = 0;      // site entries of kind 3
  size_t empty_folders = 0;  // site entries that stand for an empty folder
};

// The name of the empty named-stream container that an internal archive with no files of its
// own receives, so that it always has an entry.
inline constexpr const char* kPlaceholderStreamsEntry = "streams.dat";

struct SitePackOptions {
  // File masks ("*", "?", "[...]", letter case ignored) of the site files PHP reads. A mask
  // with a "/" is matched against the whole path below the site folder, one without against
  // the file name. Empty: every site file but the top "php.ini" (the shell writes PHP's own
  // settings file from it).
  std::vector<std::string> php_file_masks;
};

// "a,b;c" split at commas and semicolons, blanks around each mask dropped.
std::vector<std::string> SplitMaskList(const std::string& text);

// Whether the site file at relative_path (with "/") gets kind 3 under masks.
bool IsPhpReadableFile(const std::string& relative_path, const std::vector<std::string>& masks);

// Throws std::runtime_error for a folder that cannot be read.
PackedFolder PackSiteFolder(const std::string& folder, const std::string& key, uint32_t iv_low, uint32_t iv_high,
                            const SitePackOptions& options = {});

// Packs every file below folder into a runtime archive (not enciphered, names with "\");
// *entries receives their number. Throws std::runtime_error for a folder that cannot be read.
std::string PackRuntimeFolder(const std::string& folder, size_t* entries = nullptr);

}  // namespace kestrune::tools
