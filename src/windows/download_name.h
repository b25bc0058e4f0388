// The file name a save dialog proposes for a download: the server's suggestion reduced to a
// plain name, so it can never name another folder.
#pragma once

#include <string>

namespace kestrune {

// The last path segment of `suggested` (or, when that is empty, of the URL's path) without
// control characters; "download" when nothing usable is left ("", ".", "..").
std::string SafeDownloadName(const std::string& suggested, const std::string& url);

}  // namespace kestrune
