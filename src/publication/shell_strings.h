// The shell's own texts in English: what a publication that defines none of its strings shows
// on its buttons, menus and message boxes.
#pragma once

#include <optional>
#include <string_view>

namespace kestrune {

// The shell's text for a string id already lower-cased; none for an id the shell does not use.
std::optional<std::string_view> ShellStringDefault(std::string_view lowered_id);

}  // namespace kestrune
