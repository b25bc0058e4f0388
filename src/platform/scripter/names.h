// Identifier comparison of the script language: case-insensitive, code units below 256 folded
// with the Windows-1252 lower-case mapping, all others compared by code.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::scripter {

char16_t FoldChar(char16_t c);
std::u16string FoldName(std::u16string_view name);
std::u16string FoldName(std::string_view utf8_name);
bool SameName(std::u16string_view a, std::u16string_view b);

}  // namespace kestrune::scripter
