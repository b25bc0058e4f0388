// What the main window's status pane shows for a status text of the browser (mostly the URL
// under the mouse), under the link filter of the status bar's Tag: 0 shows every link,
// 1 hides external links, 2 hides internal links and the shell's own schemes, 3 hides both.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

inline constexpr int kStatusFilterNone = 0;
inline constexpr int kStatusFilterExternal = 1;
inline constexpr int kStatusFilterInternal = 2;
inline constexpr int kStatusFilterBoth = 3;

// resting: the text shown while no link is; internal_http_base and internal_https_base: the
// internal host's base URLs ("http://<host>/", "https://<host>/").
std::string FilterStatusText(std::string_view text, std::string_view resting, int tag,
                             std::string_view internal_http_base, std::string_view internal_https_base);

}  // namespace kestrune
