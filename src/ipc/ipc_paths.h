// Paths that PHP code hands to the IPC commands: real target paths that must stay inside the
// data folder, and the file masks of the site archive. Package paths are checked by the one
// package rule, IsSafePackagePath (package/package_path.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// True for entries of the internal folder ("tzvint\", any letter case).
bool IsInternalEntry(std::string_view package_path);

// The real path for a target given by PHP: "\" become "/", a relative path is taken below the
// data folder. Empty when the result would leave the data folder, lexically or through a
// symbolic link on the way, or when the target itself is a link.
std::optional<std::string> ResolveTargetInsideFolder(const std::string& data_folder, std::string_view target);

// Matches a name against a file mask with "*", "?" and bracketed sets ("[a-c]", "[!x]"),
// ignoring the case of A-Z, Ä, Ö and Ü.
bool MatchesFileMask(std::string_view name, std::string_view mask);

}  // namespace kestrune
