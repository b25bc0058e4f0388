// The site's top "php.ini" configures the interpreter: it is not a page, and it is not copied
// into the data folder where PHP reads its files.
#pragma once

#include <string_view>

#include "base/text.h"

namespace kestrune {

inline constexpr std::string_view kPackagePhpIniEntry = "php.ini";

// The package path (as the package spells it, any letter case) names the top php.ini.
inline bool IsPackagePhpIni(std::string_view path) { return EqualsIgnoreAsciiCase(path, kPackagePhpIniEntry); }

}  // namespace kestrune
