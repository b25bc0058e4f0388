// Paths that PHP code hands to the IPC commands: package paths that must stay below the data
// folder, real target paths that must stay inside it, and the file masks of the site archive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// True when a package path ("\" or "/" separated) is relative and has no ".." part, no empty
// path and no NUL, so that the data folder + path stays inside the data folder.
bool IsPackagePathInsideFolder(std::string_view package_path);

// True for entries of the internal folder ("tzvint\", any letter case).
bool IsInternalEntry(std::string_view package_path);

// The real path for a target given by PHP: "\" become "/", a relative path is taken below the
// data folder. Empty when the result would leave the data folder, lexically or through a
// symbolic link on the way, or when the target itself is a link.
std::optional<std::string> ResolveTargetInsideFolder(const std::string& data_folder,
                                                     std::string_view target);

// Matches a name against a file mask with "*", "?" and bracketed sets ("[a-c]", "[!x]"),
// ignoring the case of A-Z, Ä, Ö and Ü.
bool MatchesFileMask(std::string_view name, std::string_view mask);

}  // namespace kestrune
