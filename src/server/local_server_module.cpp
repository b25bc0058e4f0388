// Resolution and dispatch of the local web server's requests, and its static answers.
#include "server/local_server_module.h"

#include <algorithm>
#include <array>

#include "base/error.h"
#include "base/internal_host.h"
#include "base/log_text.h"
#include "base/text.h"
#include "package/package_path.h"
#include "scheme/mime_types.h"
#include "scheme/scheme_answer.h"
#include "scheme/scheme_page_lookup.h"
#include "scheme/scheme_resolver.h"

namespace kestrune {
namespace {

// Answer bodies go to the client in pieces of this size.
constexpr size_t kBodyPiece = 256 * 1024;

// Searches a lowered copy but erases the same span from both strings, so their positions stay
// aligned; `at` is not advanced because the erase moves the rest of the text into place. Example:
// "A/LocalHost/b" with "localhost/" becomes "A/b".
void RemoveAllIgnoringCase(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  std::string lowered = AsciiLower(text);
  const std::string lowered_needle = AsciiLower(needle);
  size_t at = 0;
  while ((at = lowered.find(lowered_needle, at)) != std::string::npos) {
    text.erase(at, needle.size());
    lowered.erase(at, needle.size());
  }
}

// When `to` is at least as long as `from`, the search skips past the inserted text so it cannot
// match it again and loop forever.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // "///" becomes "/" too: look again at the same place.
    if (to.size() >= from.size()) at += to.size();
  }
}

// Header names compare without regard to ASCII case; the first match wins, null when there is
// none.
const std::string* FindHeader(const http::Request& request, std::string_view name) {
  for (const http::Header& header : request.Headers())
    if (EqualsIgnoreAsciiCase(header.name, name)) return &header.value;
  return nullptr;
}

// The request core's page lookup needs a PHP runner and queues it never uses for a lookup.
class NoPhp final : public SchemePhpRunner {
 public:
  void Execute(PhpHandOver) override { throw Error("no PHP runner in a page lookup"); }
};
class NoQueue final : public SchemeTaskQueue {
 public:
  void Post(std::function<void()>) override { throw Error("no task queue in a page lookup"); }
};

void SendBody(http::Response& response, engine::BodyReader& body, uint64_t count) {
  // The buffer is at most one piece and no larger than the count. Example: 600 KiB goes out as
  // 256, 256 and 88 KiB.
  std::string piece(static_cast<size_t>(std::min<uint64_t>(kBodyPiece, std::max<uint64_t>(count, 1))), '\0');
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, piece.size()));
    const size_t got = body.Read(std::span<char>(piece.data(), want));
    // A body shorter than announced ends the loop here; a failed write (the client gone) ends it
    // at once.
    if (got == 0) break;
    if (!response.Write(std::string_view(piece.data(), got))) return;
    count -= got;
  }
}

}  // namespace

// Example: "/app/page.php/extra/x" gives the extension ".php/extra/x"; the slash at 4 gives cut 20
// − 12 + 4 = 12, so path_info is "/extra/x" and the path becomes "app\page.php". request_uri keeps
// the path as received, leading "/" included.
LocalServerTarget ResolveLocalServerPath(std::string_view decoded_path) {
  LocalServerTarget target;
  std::string path(decoded_path);
  target.request_uri = path;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);

  // The extension runs from the last "." not followed by "\" or ":"; a "/" inside it starts
  // the path information after the extension's first segment.
  const std::string extension = PathExtension(path);
  if (const size_t slash = extension.find('/'); slash != std::string::npos) {
    const size_t cut = path.size() - extension.size() + slash;
    target.path_info = path.substr(cut);
    path.erase(cut);
  }

  // The host prefixes are removed wherever they occur, in any case, before "//" is collapsed.
  RemoveAllIgnoringCase(path, std::string(kInternalHost) + "/");
  RemoveAllIgnoringCase(path, "localhost/");
  ReplaceAll(path, "//", "/");
  path = Trim(path);
  // The server has decoded the path once already: only the separators change here.
  std::ranges::replace(path, '/', '\\');
  std::ranges::replace(path, '|', ':');
  std::erase(path, '#');
  target.path = path;
  // An empty path is not unsafe: it goes on to the default home or an index page.
  target.unsafe = !path.empty() && !IsSafePackagePath(path);
  return target;
}

// The list holds entries with a leading dot separated by ";", e.g. ".PHP; .phtml"; `extension`
// comes without its dot and matches either entry regardless of case. The loop condition lets the
// entry after a trailing ";" be checked too.
bool IsLocalServerPhpExtension(std::string_view extension, std::string_view list) {
  if (extension.empty()) return false;
  const std::string wanted = "." + std::string(extension);
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(';', start), list.size());
    if (EqualsIgnoreAsciiCase(Trim(list.substr(start, end - start)), wanted)) return true;
    start = end + 1;
  }
  return false;
}

void AnswerPlain(http::Response& response, int status, std::string_view text) {
  // Once a status has been sent no other can follow, so a late error is dropped.
  if (response.Started()) return;
  response.Start(status, {{"Content-Type", "text/plain; charset=utf-8"}}, text.size());
  response.Write(text);
}

// Any path without an extension is replaced by the publication's default home when one is set. A
// path that is empty or ends in "\" gets the first index file the package has, in the order below,
// and "index.xhtml" when it has none of them. The extension is then stored without its dot, in
// package lower case.
void TKvrModule::FinishIndexAndHome(LocalServerTarget& target, bool had_extension) const {
  const std::string home = site_.publication.DefaultHome();
  if (!had_extension && !home.empty()) target.path = home;
  if (target.path.empty() || target.path.back() == '\\') {
    std::string chosen = target.path + "index.xhtml";
    for (const char* index : {"index.php", "index.htm", "index.html"}) {
      if (site_.has_package_entry(target.path + index)) {
        chosen = target.path + index;
        break;
      }
    }
    target.path = chosen;
  }
  target.extension = PathExtension(target.path);
  if (!target.extension.empty()) target.extension.erase(0, 1);
  target.extension = LowerPackageText(target.extension);
}

// Checks run in this order: a loopback Host, the publication not ending, a request token (kept
// until this method returns), path safety, the router, then the home and index choice with a
// second safety check, and finally PHP or static dispatch.
void TKvrModule::ProcessRequest(http::Request& request, http::Response& response) {
  // A page elsewhere that resolves its own name to this machine must not reach the publication.
  const std::string* host = FindHeader(request, "Host");
  if (!host || !http::IsLoopbackHost(*host, port_)) {
    AnswerPlain(response, 403, "Forbidden");
    return;
  }
  if ((site_.terminating && site_.terminating()) || site_.publication.Closing()) {
    AnswerPlain(response, 503, "Service Unavailable");
    return;
  }
  RequestGate::Token token = site_.publication.BeginRequest();
  if (!token) {
    AnswerPlain(response, 503, "Service Unavailable");
    return;
  }

  const std::string& query = request.Query();
  site_.publication.WriteDebugLog("External Server Request: " +
                                  EscapeControlCharacters(request.Path() + (query.empty() ? "" : "?" + query)));
  LocalServerTarget target = ResolveLocalServerPath(request.Path());
  if (target.unsafe) {
    AnswerPlain(response, 404, "Not Found");
    return;
  }
  // Taken before the router and home choice change the path, so the home applies only to a request
  // without an extension.
  const bool had_extension = !PathExtension(target.path).empty();

  if (site_.router && site_.publication.RouterEnabled()) {
    const std::string url =
        "http://localhost:" + std::to_string(port_) + target.request_uri + (query.empty() ? "" : "?" + query);
    std::string redirect;
    try {
      redirect = site_.router->CallOnRouterURL(url, target.path, target.request_uri, query);
    } catch (const std::exception& error) {
      site_.publication.WriteDebugLog(std::string("OnRouterURL failed, request goes on: ") + error.what());
    }
    if (!redirect.empty()) {
      // A CR or LF in the redirect would split the Location header into further headers, so such a
      // redirect is refused.
      if (redirect.find_first_of("\r\n") == std::string::npos) {
        response.Start(301, {{"Location", redirect}}, 0);
      } else {
        AnswerPlain(response, 500, "Internal Server Error");
      }
      return;
    }
  }

  FinishIndexAndHome(target, had_extension);
  // Checked again because the home or index choice may have put an unchecked path in place.
  if (!IsSafePackagePath(target.path) || IsRefusedPagePath(target.path)) {
    AnswerPlain(response, 404, "Not Found");
    return;
  }
  if (IsLocalServerPhpExtension(target.extension, site_.php_extensions)) {
    ServePhpRequest(request, response, target, query);
  } else if (site_.serves_files) {
    ServeStatic(request, response, target);
  } else {
    // With static serving off, anything that is not PHP is refused with an empty body.
    response.Start(403, {}, 0);
  }
}

void TKvrModule::ServeStatic(http::Request& request, http::Response& response, const LocalServerTarget& target) {
  NoPhp no_php;
  NoQueue no_queue;
  SchemeContext lookup{site_.publication, site_.site_archive, nullptr, nullptr, no_php, no_queue, no_queue};
  const std::string* range_header = FindHeader(request, "Range");
  PageResource page = GetPageResource(target.path, lookup, range_header != nullptr);
  const std::string mime(MimeTypeForExtension(target.extension));
  std::vector<http::Header> headers{{"Cache-Control", std::string(kStaticCacheControl)}};
  if (!mime.empty()) headers.push_back({"Content-Type", mime});

  if (!page.found) {
    // The package answers its missing pages itself, with status 404 unless PHP sets another; the
    // path information is dropped for that page.
    if (site_.has_package_entry("404.php")) {
      // The package answers its missing pages itself, with status 404 unless PHP sets another.
      LocalServerTarget not_found = target;
      not_found.path = "404.php";
      not_found.path_info.clear();
      not_found.extension = "php";
      ServePhpRequest(request, response, not_found, request.Query(), 404);
      return;
    }
    const std::string body = ErrorPageText(site_.site_archive, site_.publication);
    response.Start(404, headers, body.size());
    response.Write(body);
    return;
  }

  engine::BodyReader& body = *page.body;
  // A body of unknown size counts as 0 bytes, so the answer announces an empty body.
  const uint64_t size = body.Size().value_or(0);
  headers.push_back({"Accept-Ranges", "bytes"});
  // A Range header that does not parse against this size gives no range, and the whole body is
  // sent with 200.
  const std::optional<ByteRange> range = range_header ? ParseRangeHeader(*range_header, size) : std::nullopt;
  if (range) {
    headers.push_back({"Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                            "/" + std::to_string(size)});
    const uint64_t count = range->last - range->first + 1;
    // Example: "bytes=10-19" skips 10 bytes and sends 19 − 10 + 1 = 10.
    body.Skip(range->first);
    response.Start(206, headers, count);
    // A HEAD request gets the same headers and length but no body.
    if (request.Method() != "HEAD") SendBody(response, body, count);
    return;
  }
  response.Start(200, headers, size);
  if (request.Method() != "HEAD") SendBody(response, body, size);
}

}  // namespace kestrune
