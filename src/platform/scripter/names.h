// Identifier comparison of the script language: case-insensitive, code units below 256 folded
// with the Windows-1252 lower-case mapping, all others compared by code.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::scripter {

// Code units from 0x80 on.
char16_t FoldWideChar(char16_t c);
inline char16_t FoldChar(char16_t c) {
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  return FoldWideChar(c);
}
std::u16string FoldName(std::u16string_view name);
std::u16string FoldName(std::string_view utf8_name);
bool SameName(std::u16string_view a, std::u16string_view b);

}  // namespace kestrune::scripter
