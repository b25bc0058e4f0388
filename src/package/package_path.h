// The one rule for a package path that is about to be used: looked up in the package, or
// joined below a folder (the data folder, a site root) on the disk.
#pragma once

#include <string_view>

namespace kestrune {

// True when `path` names something inside the package and nothing else, so that a folder +
// path stays inside that folder. The path is taken exactly as it will be used: a caller that
// percent-decodes does so before asking, and nothing decodes it afterwards. Segments split at
// "\" and "/". Refused:
//   - the empty path;
//   - NUL and every other control character (below 0x20);
//   - ":" anywhere (drive letters "C:", "C:a", stream names "a:b");
//   - an absolute path ("\" or "/" first, which covers "\\server\share");
//   - a "." or ".." segment.
// Empty segments further on ("a\\b", a trailing "\" of a folder) are allowed.
bool IsSafePackagePath(std::string_view path);

}  // namespace kestrune
