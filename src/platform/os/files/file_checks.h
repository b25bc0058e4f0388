// Questions about files that only trying can answer reliably.
#pragma once

#include <filesystem>
#include <string>

namespace kestrune::os {

// Whether the calling user may run the file (execute permission as the system checks it).
bool IsExecutable(const std::filesystem::path& path);

// Whether a new file can be made in `folder`: creates a file with a unique name starting with
// `probe_base` there and removes it again.
bool CanCreateFileIn(const std::filesystem::path& folder, const std::string& probe_base);

}  // namespace kestrune::os
