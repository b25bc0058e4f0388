/*
 * ParseURL splits a URL into protocol, user, password, host, port and path. It handles "./" and
 * "../" against a base path, a leading "/", "http:" without slashes and "mailto:", then hands the
 * authority to SplitAuthority. UrlToPackagePath builds on the parsed path: it drops a leading "/",
 * the query and a leading internal or localhost host segment, then trims the rest.
 * HtmlPathToDosPath then decodes percent escapes and turns slashes into backslashes.
 * GetUrlProtocol and PosCount are separate helpers.
 */
#include "base/url_helpers.h"

#include <cstdint>

#include "base/internal_host.h"
#include "base/text.h"

namespace kestrune {
namespace {

bool IsSchemeCharacter(char c) {
  // Only lower-case letters are listed, because the candidate is lowered before this check.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte length of the UTF-8 character starting at `i` (1 for a stray byte).
size_t CharacterLength(std::string_view text, size_t i) {
  size_t end = i + 1;
  while (end < text.size() && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) ++end;
  return end - i;
}

// The base cut after its last "/", or "/" when it has none.
std::string CutAfterLastSlash(std::string_view base) {
  const size_t slash = base.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(base.substr(0, slash + 1));
}

void SplitAuthority(std::string_view part, UrlParts& parts) {
  // The last colon and the last "@" are used, so "u:p@host:8080" splits at the "@" before the host
  // and at the colon before 8080.
  const size_t colon = part.rfind(':');
  const size_t at = part.rfind('@');
  if (colon == std::string_view::npos && at == std::string_view::npos) {
    parts.host = part;
    return;
  }
  // A colon after the "@", or with no "@" at all, separates the port. A colon that appears only
  // before the "@" belongs to the user info, so there is no port.
  if (colon != std::string_view::npos && (at == std::string_view::npos || colon > at)) {
    const size_t host_start = at == std::string_view::npos ? 0 : at + 1;
    parts.port = part.substr(colon + 1);
    parts.host = part.substr(host_start, colon - host_start);
    if (at == std::string_view::npos) return;
  } else {
    parts.host = part.substr(at + 1);
  }
  const std::string_view user_info = part.substr(0, at);
  const size_t user_colon = user_info.find(':');
  if (user_colon == std::string_view::npos) {
    parts.user = user_info;
  } else {
    parts.user = user_info.substr(0, user_colon);
    parts.password = user_info.substr(user_colon + 1);
  }
}

}  // namespace

UrlParts ParseURL(std::string_view url, std::string_view base_path) {
  UrlParts parts;
  if (url.empty()) return parts;

  if (url.starts_with("./")) {
    parts.path = CutAfterLastSlash(base_path) + std::string(url.substr(2));
    return parts;
  }
  if (url.starts_with("../")) {
    std::string base = CutAfterLastSlash(base_path);
    std::string_view rest = url.substr(3);
    while (true) {
      // Each "../" drops one folder. For base "a/b/c.htm", "../x" gives "a/x" and "../../x" gives
      // "/x", because a base with no slash left cuts to "/".
      if (!base.empty()) base.pop_back();
      base = CutAfterLastSlash(base);
      if (!rest.starts_with("../")) break;
      rest.remove_prefix(3);
    }
    parts.path = base + std::string(rest);
    return parts;
  }

  size_t authority = std::string_view::npos;
  const size_t separator = url.find("://");
  if (separator != std::string_view::npos) {
    const std::string candidate = AsciiLower(url.substr(0, separator));
    bool valid = true;
    // A scheme with any other character, such as a space, does not count. The protocol then falls
    // back to http, and the checks below still decide where the authority starts.
    for (char c : candidate) valid = valid && IsSchemeCharacter(c);
    if (valid) {
      parts.protocol = candidate;
      authority = separator + 3;
    } else {
      parts.protocol = "http";
    }
  }
  if (authority == std::string_view::npos) {
    if (url.front() == '/') {
      parts.protocol = "http";
      // One leading "/" followed by anything but a second "/" is taken whole as the path:
      // "/a/b.htm" gives path "/a/b.htm" with protocol http.
      if (url.size() > 1 && url[1] != '/') {
        parts.path = url;
        return parts;
      }
      authority = 1;
    } else if (StartsWithIgnoreAsciiCase(url, "http:")) {
      parts.protocol = "http";
      // The sixth character, and what follows it, counted in characters rather than bytes.
      const size_t sixth_end = url.size() > 5 ? 5 + CharacterLength(url, 5) : url.size();
      // Anything but "/" after the sixth character makes the rest after "http:" a path:
      // "http:a.htm" gives path "a.htm".
      if (sixth_end < url.size() && url[sixth_end] != '/') {
        parts.path = url.substr(5);
        return parts;
      }
      authority = sixth_end;
    } else if (StartsWithIgnoreAsciiCase(url, "mailto:")) {
      parts.protocol = "mailto";
      // The authority starts right after the first colon, so "mailto:x@y" gives user x and host y.
      authority = url.find(':') + 1;
    } else {
      authority = 0;
    }
  }

  // The path keeps its leading "/" or "?": "h/a?b" gives host "h" and path "/a?b".
  size_t part_end = url.find_first_of("/?", authority);
  if (part_end == std::string_view::npos) part_end = url.size();
  parts.path = url.substr(part_end);
  SplitAuthority(url.substr(authority, part_end - authority), parts);
  return parts;
}

void DecodePercentEscapes(std::string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A "%" among the last two bytes is copied as an ordinary byte.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      // For example, "%zz%41" stays exactly as it is, later valid escape included.
      if (high < 0 || low < 0) break;  // not an escape: the rest stays as it is
      bytes.push_back(static_cast<char>(high * 16 + low));
      i += 3;
      continue;
    }
    bytes.push_back(text[i]);
    ++i;
  }
  bytes.append(text, i, std::string::npos);
  // Decoded bytes that are not valid UTF-8 are read one character per byte and re-encoded, so
  // "%E9" becomes the two bytes C3 A9.
  text = IsValidUtf8(bytes) ? std::move(bytes) : Utf16ToUtf8(Utf8ToUtf16(bytes));
}

void ReplaceChar(char from, char to, std::string& text) {
  for (char& c : text)
    if (c == from) c = to;
}

std::string HtmlPathToDosPath(std::string_view path) {
  std::string text(path);
  DecodePercentEscapes(text);
  // Only a path that contains "/" is converted, with "|" becoming a drive colon: "c|/a/b" gives
  // "c:\a\b".
  if (text.find('/') != std::string::npos) {
    ReplaceChar('|', ':', text);
    ReplaceChar('/', '\\', text);
  }
  return text;
}

std::string UrlToPackagePath(std::string_view url) {
  std::string path = ParseURL(url).path;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  const size_t query = path.find('?');
  if (query != std::string::npos) path.resize(query);
  // Only a leading host segment goes: "docs/localhost/a.htm" keeps its folder.
  const std::string internal_host_segment = std::string(kInternalHost) + "/";
  if (StartsWithIgnoreAsciiCase(path, internal_host_segment)) {
    path.erase(0, internal_host_segment.size());
  } else if (StartsWithIgnoreAsciiCase(path, "localhost/")) {
    // 10 is the length of "localhost/".
    path.erase(0, 10);
  }
  return HtmlPathToDosPath(Trim(path));
}

std::string GetUrlProtocol(std::string_view url) {
  const size_t query = url.find('?');
  return AsciiLower(ParseURL(url.substr(0, query)).protocol);
}

// Returns the 1-based position of the n-th occurrence, counting overlapping ones. It gives 0 for n
// of 0 or below, and size + 1 when fewer than n occur or sought is empty. For n = -1 it gives the
// last occurrence's position, or 0. With "a" in "banana", n = 2 gives 4, n = 4 gives 7 and n = -1
// gives 6.
size_t PosCount(std::string_view sought, std::string_view text, int n) {
  if (n == -1) {
    if (sought.empty()) return 0;
    const size_t last = text.rfind(sought);
    return last == std::string_view::npos ? 0 : last + 1;
  }
  if (n <= 0) return 0;
  size_t position = std::string_view::npos;
  size_t from = 0;
  for (int found = 0; found < n; ++found) {
    position = sought.empty() ? std::string_view::npos : text.find(sought, from);
    if (position == std::string_view::npos) return text.size() + 1;
    from = position + 1;
  }
  return position + 1;
}

}  // namespace kestrune
