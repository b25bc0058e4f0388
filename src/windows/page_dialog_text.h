// The texts the main window derives from page requests: the host of an external page (shown in
// the titles of its dialogs), the download filter's test and the download progress line.
#pragma once

#include <string>
#include <string_view>

#include "platform/engine/browser_events.h"

namespace kestrune {

// The host of url when the page is not one of the publication's own (the private scheme or the
// internal host), lower-cased; empty for the publication's pages and for what cannot be read.
std::string ExternalPageHost(std::string_view url, std::string_view internal_host);

// The title of a dialog a page asks for: the caption, with the host of an external page after it.
std::string PageDialogTitle(std::string_view caption, std::string_view origin_url, std::string_view internal_host);

// Whether mime_type is one of the filter's MIME types. The filter lists types separated by
// blanks, commas, semicolons or bars; a type matches a whole entry, letter case ignored. An empty
// type matches nothing.
bool DownloadFilterBlocks(std::string_view filter, std::string_view mime_type);

// "Downloading <file name> - <n> %" while the size is known, else the bytes received so far.
std::string DownloadProgressText(const engine::DownloadItem& item);

}  // namespace kestrune
