// Appending to a log file only the user may read.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::os {

// Appends `bytes` to the file `path`, creating it with mode 0600 when missing; a link at `path`
// is never followed. False on any failure, the close included (it can report a write the file
// system failed to do); never throws.
bool AppendToFile(const std::string& path, std::string_view bytes) noexcept;

}  // namespace kestrune::os
