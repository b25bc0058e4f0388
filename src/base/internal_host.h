// The host name under which the publication's own pages are served. It lies under ".invalid",
// which no real network ever resolves, so a page address on it can never reach another machine.
#pragma once

#include <string_view>

namespace kestrune {

inline constexpr std::string_view kInternalHost = "kestrune.invalid";

}  // namespace kestrune
