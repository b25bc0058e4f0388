// What tells one packing of a publication from another, read cheaply from the executable: the
// engine's cache and the files a data folder keeps between runs are both tied to it.
#pragma once

#include <string>

namespace kestrune {

// A text that changes with the package: the executable's size and a digest of its last 64 KiB
// (the package's own tables, enciphered under keys chosen for every packing). Empty when the
// file cannot be read.
std::string PackageIdentity(const std::string& publication_file);

}  // namespace kestrune
