// Splitting URLs and turning URL paths into package paths. Pure functions on UTF-8 text;
// positions are byte positions, 1-based where a routine gives a position.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

struct UrlParts {
  std::string protocol;
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string path;
};

// The parts of `url`; a relative "./" or "../" URL is resolved against `base_path`.
UrlParts ParseURL(std::string_view url, std::string_view base_path = {});

// The package path of a page URL: its path without the query and a leading host segment
// (the internal host or "localhost"), trimmed and converted by HtmlPathToDosPath.
std::string UrlToPackagePath(std::string_view url);

// The path percent-decoded (DecodePercentEscapes); when it contains "/", every "/" becomes "\"
// and every "|" becomes ":".
std::string HtmlPathToDosPath(std::string_view path);

// Decodes "%" and two hexadecimal digits in one pass from left to right (a decoded "%" is never
// decoded again). A "%" followed by anything else stops decoding: the rest stays as it is; a
// "%" with fewer than two characters after it stays. The decoded bytes are read as UTF-8, and
// bytes that are not valid UTF-8 as one character each (so "%E9" gives "é", "%C3%A9" too).
// "%00" gives a NUL character: check the result with IsSafePackagePath (package/package_path.h)
// before using it as a path.
void DecodePercentEscapes(std::string& text);

void ReplaceChar(char from, char to, std::string& text);

// The protocol of `url` (before any "?") in lower case, or empty.
std::string GetUrlProtocol(std::string_view url);

// n > 0: the position of the n-th occurrence of `sought` (text length + 1 when there are fewer);
// n = -1: the position of the last occurrence (0 when none); otherwise 0.
size_t PosCount(std::string_view sought, std::string_view text, int n);

}  // namespace kestrune
