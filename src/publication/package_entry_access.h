// Package paths and the placing of extracted entries: which archive a path names, and file
// names that must stay inside the folder they are written to.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Taken around every write of a virtual file, always before the manager's internal archive lock.
std::recursive_mutex& VirtualFileLock();

class TZVPubManager;

inline constexpr std::string_view kInternalPrefix = "tzvint\\";

struct PackagePath {
  bool internal = false;
  std::string entry_name;  // "\" between folders; the prefix removed for internal entries
};

// "/" becomes "\"; a path beginning "tzvint\" in any letter case names the internal archive.
PackagePath ParsePackagePath(std::string_view path);
bool NamesInternalEntry(std::string_view path);

// folder joined with a relative name ("\" or "/" between its parts). nullopt when the name is
// empty, absolute, has an empty, "." or ".." part or a NUL, so that the result always lies
// inside folder.
std::optional<std::filesystem::path> JoinInsideFolder(const std::filesystem::path& folder, std::string_view name);
// The same as text, for the callers that look thousands of names up.
std::optional<std::string> JoinInsideFolderText(const std::string& folder, std::string_view name);

// The last part of a package path (after the last "\" or "/").
std::string PackageFileName(std::string_view path);

// Writes the site entry "ext\" + name as a new hidden virtual file in the data folder. False when
// the entry does not exist, the name leaves the data folder, or a file is already there (the
// first one is kept).
bool VirtualizeExtDll(TZVPubManager& manager, std::string_view name);

}  // namespace kestrune
