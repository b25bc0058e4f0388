// Turning a page request into the package path, query, path info and kind of answer.
#include "scheme/scheme_resolver.h"

#include <exception>

#include "base/internal_host.h"
#include "base/text.h"
#include "base/url_helpers.h"
#include "package/package_path.h"
#include "scheme/mime_types.h"

namespace kestrune {

const Regex& PhpPathInfoRegex() {
  static const Regex regex(R"((\N+\.php)(/\N+))", {.ignore_case = true});
  return regex;
}

namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string result;
  size_t start = 0;
  while (true) {
    const size_t found = text.find(from, start);
    if (found == std::string::npos) break;
    result.append(text, start, found - start).append(to);
    start = found + from.size();
  }
  result.append(text, start);
  text = std::move(result);
}

void EraseChar(std::string& text, char c) { std::erase(text, c); }

// Steps up to the package path: the split of the URL, the PHP path information and the cut at
// an extension that a later segment follows.
struct SplitUrl {
  std::string raw;  // the URL's path without its leading "/", query included
  std::string path;
  std::string query;
  std::string path_info;
  std::string first_extension;
};

// The expression can only match a path that holds ".php/" (any case): others skip it.
bool MayHavePhpPathInfo(std::string_view path) {
  constexpr std::string_view kMarker = ".php/";
  for (size_t at = path.find('.'); at != std::string_view::npos && at + kMarker.size() <= path.size();
       at = path.find('.', at + 1)) {
    if (EqualsIgnoreAsciiCase(path.substr(at, kMarker.size()), kMarker)) return true;
  }
  return false;
}

// `url_path` is the URL's path when the URL is valid UTF-8 (parsed once by the caller).
SplitUrl SplitRequestUrl(const std::string& url, const std::string* url_path) {
  SplitUrl split;
  split.raw = url_path ? *url_path : ParseURL(Utf16ToUtf8(Utf8ToUtf16(url))).path;
  if (!split.raw.empty() && split.raw.front() == '/') split.raw.erase(0, 1);
  split.path = split.raw;
  if (const size_t q = split.path.find('?'); q != std::string::npos) {
    split.query = split.path.substr(q + 1);
    split.path.resize(q);
  }
  if (const size_t hash = split.path.find('#'); hash != std::string::npos) split.path.resize(hash);
  if (MayHavePhpPathInfo(split.path)) {
    if (auto match = PhpPathInfoRegex().Search(split.path);
        match && match->GroupCount() == 3 && match->Group(1) && match->Group(2)) {
      std::string script(*match->Group(1));
      split.path_info = std::string(*match->Group(2));
      split.path = std::move(script);
    }
  }
  split.first_extension = PathExtension(split.path);
  return split;
}

// A dot in an earlier segment ("page.htm/extra"): the path ends with that segment.
std::string CutAtDottedSegment(const SplitUrl& split) {
  const size_t at = split.raw.find(split.first_extension);
  const size_t slash = split.raw.find('/', at == std::string::npos ? 0 : at);
  return split.raw.substr(0, slash);
}

std::string ToPackagePath(std::string path) {
  const std::string host_segment = std::string(kInternalHost) + "/";
  if (StartsWithIgnoreAsciiCase(path, host_segment)) path.erase(0, host_segment.size());
  if (StartsWithIgnoreAsciiCase(path, "localhost/")) path.erase(0, 10);
  ReplaceAll(path, "//", "/");
  path = HtmlPathToDosPath(Trim(path));
  EraseChar(path, '#');
  return path;
}

}  // namespace

std::string PathExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find_first_of("\\:", dot) != std::string_view::npos) return {};
  return std::string(path.substr(dot));
}

std::string LowerPackageText(std::string_view text) {
  std::string lower = AsciiLower(text);
  for (size_t i = 0; i + 1 < lower.size(); ++i) {
    if (lower[i] != '\xC3') continue;
    const char next = lower[i + 1];
    if (next == '\x84' || next == '\x96' || next == '\x9C') lower[i + 1] = static_cast<char>(next + 0x20);
  }
  return lower;
}

bool IsSchemePhpExtension(std::string_view extension_with_dot) {
  if (extension_with_dot.empty()) return false;
  std::string_view list = kSchemePhpExtensions;
  while (!list.empty()) {
    const size_t end = list.find(';');
    if (EqualsIgnoreAsciiCase(list.substr(0, end), extension_with_dot)) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

bool IsRangeMediaType(std::string_view mime_type) {
  for (std::string_view type : {"audio/ogg", "audio/x-mpg", "audio/mp3", "audio/mpeg", "video/ogg", "video/mp4",
                                "audio/webm", "video/webm", "audio/wav"}) {
    if (EqualsIgnoreAsciiCase(mime_type, type)) return true;
  }
  return false;
}

std::optional<std::string> GetRangeHeader(const SchemeHeaders& headers) {
  for (const auto& header : headers) {
    if (EqualsIgnoreAsciiCase(header.name, "range")) return header.value;
  }
  return std::nullopt;
}

SchemeResolution ResolveSchemeRequest(const SchemeRequest& request, const SchemeResolveHooks& hooks) {
  SchemeResolution result;
  result.request_uri = ParseURL(request.url).path;
  SplitUrl split = SplitRequestUrl(request.url, IsValidUtf8(request.url) ? &result.request_uri : nullptr);
  result.query = split.query;
  result.path_info = split.path_info;

  std::string path = split.path;
  if (split.first_extension.find('/') != std::string::npos) {
    // "page.htm/extra" ends at "page.htm"; a page or folder that really is below a dotted
    // folder ("docs.old/notes", "docs.old/") is kept whole, so it stays reachable.
    const std::string whole = ToPackagePath(path);
    const bool folder = !path.empty() && path.back() == '/';
    const bool kept =
        hooks.has_entry && (folder ? hooks.has_entry(whole + "index.html") || hooks.has_entry(whole + "index.htm") ||
                                         hooks.has_entry(whole + "index.php")
                                   : hooks.has_entry(whole));
    if (!kept) path = CutAtDottedSegment(split);
  }
  result.path = ToPackagePath(path);

  if (hooks.router) {
    // The router takes the router lock itself, on the thread the script runs on: a caller that
    // held it while waiting for the main thread would block the main thread's own requests.
    try {
      result.redirect_url = hooks.router(request.url, result.path, result.path_info, result.query);
    } catch (const std::exception& error) {
      if (hooks.debug_log) hooks.debug_log(std::string("OnRouterURL failed, request goes on: ") + error.what());
    }
    if (!result.redirect_url.empty()) return result;
  }

  if (split.first_extension.empty() && !hooks.default_home.empty()) result.path = hooks.default_home;

  if (result.path.empty() || result.path.back() == '\\') {
    std::string index = "index.xhtml";
    for (const char* name : {"index.php", "index.htm", "index.html"}) {
      if (hooks.has_entry && hooks.has_entry(result.path + name)) {
        index = name;
        break;
      }
    }
    result.path += index;
  }

  const std::string extension = PathExtension(result.path);
  result.extension = LowerPackageText(extension.empty() ? "" : extension.substr(1));
  result.mime_type = std::string(MimeTypeForExtension(result.extension));
  if (IsRangeMediaType(result.mime_type)) {
    if (auto range = GetRangeHeader(request.headers)) {
      result.range_mode = true;
      result.range_value = *range;
    }
  }
  result.is_php = IsSchemePhpExtension(extension);
  result.unsafe_path = !IsSafePackagePath(result.path);
  return result;
}

}  // namespace kestrune
