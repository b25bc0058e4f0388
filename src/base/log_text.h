// Outside text on its way into a log.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// Outside text made safe for one line of a log: CR, LF, tab and the other C0 controls and DEL
// become "\r", "\n", "\t" or "\xHH", so a request cannot forge lines. Everything else,
// backslashes included, stays as it is.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace kestrune
