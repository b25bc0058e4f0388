/*
 * Folds script identifiers to one case so names can be compared case-insensitively. FoldName folds
 * a whole UTF-16 or UTF-8 name one code unit at a time, and SameName compares two names unit by
 * unit without building folded copies.
 */
#include "platform/scripter/names.h"

#include "base/text.h"

namespace kestrune::scripter {

char16_t FoldWideChar(char16_t c) {
  if (c >= 0x100) return c;
  // Windows-1252: S, OE and Z with caron, Y with diaeresis, and the Latin-1 capitals.
  if (c == 0x8A || c == 0x8C || c == 0x8E) return static_cast<char16_t>(c + 0x10);
  if (c == 0x9F) return 0xFF;
  // Example: 0xC0 folds to 0xE0, while 0xD7 in the middle of the range is left unchanged.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  return c;
}

std::u16string FoldName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = FoldChar(c);
  return out;
}

std::u16string FoldName(std::string_view utf8_name) { return FoldName(Utf8ToUtf16(utf8_name)); }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  return true;
}

}  // namespace kestrune::scripter
