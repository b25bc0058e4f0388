// Unique temporary file and folder names, created atomically so that nobody else can slip a
// file or a link in under the name between choosing it and using it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::os {

// With `unique` 0: creates a new empty file (mode 0600, never an existing file or a link)
// named after the first three characters of `prefix`, a random hexadecimal number and ".tmp"
// in `folder`, and returns its path. With another `unique`: returns the name made from its
// low 16 bits in hexadecimal, creating nothing. Throws Error with the system's message on failure.
std::string CreateTempFileName(std::string_view folder, std::string_view prefix, uint32_t unique);

// Creates a new folder (mode 0700) named after the first three characters of `prefix` and a
// random hexadecimal number in `parent`, and returns its path. Throws Error on failure.
std::string CreateTempFolder(std::string_view parent, std::string_view prefix);

}  // namespace kestrune::os
