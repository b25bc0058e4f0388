// Turns a page request's URL into the package path it asks for: query, fragment, PHP path
// information, host segment, router redirect, default home and index pages, MIME type, byte-range
// mode and the PHP decision. Pure apart from the hooks it is given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/regex.h"
#include "scheme/scheme_request.h"

namespace kestrune {

// The extensions this handler runs as PHP.
inline constexpr std::string_view kSchemePhpExtensions = ".php;.php5;.inc";

// "(\N+\.php)(/\N+)" ignoring case: a PHP script path followed by path information.
const Regex& PhpPathInfoRegex();

struct SchemeResolution {
  std::string path;         // package path, with "\"
  std::string query;        // without its "?"
  std::string path_info;    // behind a ".php" script path, beginning with "/"
  std::string request_uri;  // the URL's path as given, query included
  std::string extension;    // of `path`, lower case, without the dot
  std::string mime_type;
  bool range_mode = false;
  std::string range_value;
  bool is_php = false;
  std::string redirect_url;  // set by the router: nothing else applies
  bool unsafe_path = false;  // the path would leave its root: answered 404 and never looked up
};

struct SchemeResolveHooks {
  std::string default_home;
  // Whether the site archive holds an entry at this package path.
  std::function<bool(const std::string&)> has_entry;
  // The router script (null when routing is off): the redirect URL, or empty. It may throw.
  std::function<std::string(const std::string& url, const std::string& path, const std::string& path_info,
                            const std::string& query)>
      router;
  std::function<void(const std::string&)> debug_log;
};

SchemeResolution ResolveSchemeRequest(const SchemeRequest& request, const SchemeResolveHooks& hooks);

// The text from the last "." that has neither "\" nor ":" after it, dot included; empty when none.
std::string PathExtension(std::string_view path);
// Lower case for A-Z and Ä, Ö, Ü.
std::string LowerPackageText(std::string_view text);
bool IsSchemePhpExtension(std::string_view extension_with_dot);
bool IsRangeMediaType(std::string_view mime_type);
// The value of the first header named "Range" (case ignored), in the headers' order.
std::optional<std::string> GetRangeHeader(const SchemeHeaders& headers);

}  // namespace kestrune
