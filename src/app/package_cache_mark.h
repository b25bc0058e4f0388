// The engine's cache keeps static answers of the publication (they may be cached for minutes),
// and its profile outlives the run: when the package differs from the one that filled the
// cache, the cache is emptied before the first page loads, so a re-packed script never runs in
// its older form.
#pragma once

#include <string>

#include "package/package_identity.h"

namespace kestrune {

// Whether the profile's cache was filled from a package other than `identity` (or it is not
// known which); records `identity` in the profile folder as the one it is filled from now.
bool CacheIsFromAnotherPackage(const std::string& profile_folder, const std::string& identity);

}  // namespace kestrune
