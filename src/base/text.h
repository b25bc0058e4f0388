// Text conversions shared by every subsystem. Text inside the shell is UTF-8 in std::string;
// UTF-16 appears only where a format or the script language counts UTF-16 units.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// Converts UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// Converts UTF-8 to UTF-16. Bytes that are not valid UTF-8 are taken one character per byte
// as Windows-1252/Latin-1 would read them, so no input is lost.
std::u16string Utf8ToUtf16(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

// Removes leading and trailing blanks and control characters (code units <= U+0020).
std::string Trim(std::string_view text);

// ASCII-only case helpers; the package's own folds live with the code that needs them.
std::string AsciiLower(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);
bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix);

// A folder path ready for a name to be appended: "/" added when it does not end in one.
// "" stays "": no folder, so that "" + name is still the relative name and never turns into
// a name at the root.
std::string WithTrailingSlash(std::string_view folder);

// A folder path without its trailing "/" (any number of them); the root stays "/".
std::string WithoutTrailingSlash(std::string folder);

// A path written the Windows way ("A\B") with "/" for every "\".
std::string WithForwardSlashes(std::string_view path);

}  // namespace kestrune
