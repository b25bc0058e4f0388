// Finding a page: the dialog page, the site archive, then files below the data and program folders.
#include "scheme/scheme_page_lookup.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "base/log_text.h"
#include "base/text.h"
#include "package/package_path.h"
#include "package/php_ini_entry.h"
#include "scheme/scheme_resolver.h"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

// Compares path component by component, so "/data2/x" is not under "/data". Both paths come in
// canonical from ResolveFileUnderRoot.
bool IsUnder(const fs::path& candidate, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end()).first == root.end();
}

// Gives nullptr for an unset root, for a path ResolveFileUnderRoot refuses, and for a file
// FileBodyReader::Open cannot open.
std::unique_ptr<engine::BodyReader> OpenFileBelow(const std::string& root, const std::string& path,
                                                  const std::vector<std::string>& refused) {
  if (root.empty()) return nullptr;
  const auto file = ResolveFileUnderRoot(root, path, refused);
  return file ? FileBodyReader::Open(*file) : nullptr;
}

// Sets the two temporary variables (stored is false) that the error page shows, and returns found
// false with the given body or an empty one, so that PageResource's body is always set.
PageResource NotFound(const std::string& path, SchemeContext& context, std::unique_ptr<engine::BodyReader> body) {
  SchemePublication& publication = context.publication;
  if (publication.DebugLogEnabled()) publication.WriteDebugLog("404 ERROR: " + EscapeControlCharacters(path));
  publication.SetPubVariable("zvlasterrormessage", "File not found: " + path, false);
  publication.SetPubVariable("requestedfile", path, false);
  return {false, body ? std::move(body) : std::make_unique<engine::MemoryBodyReader>("")};
}

// "zvinstsys" anywhere in the path, without regard to case, asks for the error page.
bool NamesErrorPage(std::string_view path) {
  constexpr std::string_view kMarker = "zvinstsys";
  for (size_t at = 0; at + kMarker.size() <= path.size(); ++at)
    if (EqualsIgnoreAsciiCase(path.substr(at, kMarker.size()), kMarker)) return true;
  return false;
}

// True when any segment between slashes or backslashes starts with a dot, as in
// "img/.hidden/a.png" or "..\x". Empty segments from doubled separators are passed over.
bool HasDotName(std::string_view path) {
  for (size_t start = 0; start < path.size();) {
    const size_t end = std::min(path.find_first_of("\\/", start), path.size());
    if (end > start && path[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Only what IsPackagePhpIni matches is refused here.
bool IsRefusedPagePath(std::string_view path) { return IsPackagePhpIni(path); }

std::optional<std::string> ResolveFileUnderRoot(const std::string& root, const std::string& package_path,
                                                const std::vector<std::string>& refused) {
  // Checked once on the requested text and again on the resolved path at the check after the
  // canonical lookup, because canonical follows links: a link "a.htm" to ".env" inside the root
  // passes this check but fails that one.
  if (!IsSafePackagePath(package_path) || HasDotName(package_path)) return std::nullopt;
  std::string relative = package_path;
  std::ranges::replace(relative, '\\', '/');
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return std::nullopt;
  // canonical fails for a file that does not exist, so a missing page ends here with nullopt.
  const fs::path candidate = fs::canonical(canonical_root / relative, error);
  if (error || !IsUnder(candidate, canonical_root) || !fs::is_regular_file(candidate, error)) return std::nullopt;
  if (HasDotName(candidate.lexically_relative(canonical_root).generic_string())) return std::nullopt;
  for (const auto& own : refused) {
    std::error_code ignored;
    // equivalent compares file identity, so a shell file reached through another name or a link is
    // still refused. An error, such as an own file that does not exist, counts as not the same
    // file.
    if (fs::equivalent(candidate, own, ignored)) return std::nullopt;
  }
  return candidate.string();
}

// Applies the same path rewriting and refusals as GetPageResource, but it always leaves the dialog
// page to the full lookup and tries only OpenBodyAtOnce. It sets no not-found variables, so
// nullopt says nothing about whether the page exists.
std::optional<PageResource> GetPageResourceAtOnce(const std::string& requested, SchemeContext& context) {
  const std::string_view path = NamesErrorPage(requested) ? kErrorPagePath : std::string_view(requested);
  if (EqualsIgnoreAsciiCase(path, kDialogPagePath) || !IsSafePackagePath(path) || IsRefusedPagePath(path))
    return std::nullopt;
  std::unique_ptr<engine::BodyReader> body = context.site_archive.OpenBodyAtOnce(path);
  if (!body) return std::nullopt;
  SchemePublication& publication = context.publication;
  if (publication.DebugLogEnabled()) publication.WriteDebugLog("Resource Request: " + EscapeControlCharacters(path));
  return PageResource{true, std::move(body)};
}

// Escapes only <, >, & and double quotes: "a<b & c" becomes "a&lt;b &amp; c".
std::string BuiltInErrorPage(const std::string& message) {
  std::string escaped;
  for (const char c : message) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Page not available</title></head>"
         "<body style=\"font-family:sans-serif;margin:2em\"><h1>Page not available</h1><p>" +
         escaped + "</p></body></html>\n";
}

// A read error gives an empty body, not the built-in page. A missing entry gives BuiltInErrorPage
// of the last error message.
std::string ErrorPageText(SchemeSiteArchive& archive, SchemePublication& publication) {
  try {
    if (auto page = archive.Extract(kErrorPagePath)) return std::move(*page);
  } catch (const std::exception& error) {
    publication.WriteDebugLog(std::string("Error page unreadable, answering an empty body: ") + error.what());
    return {};
  }
  // Without a page of the package's own the window would stay blank.
  return BuiltInErrorPage(publication.GetPubVariable("zvlasterrormessage"));
}

// Order: error-page rewrite, open dialog, refusals, archive, data folder, executable folder. Both
// folders are tried with the same list of the shell's own files, fetched once.
PageResource GetPageResource(const std::string& requested, SchemeContext& context, bool ranged) {
  SchemePublication& publication = context.publication;
  std::string path = requested;
  if (NamesErrorPage(path)) path = kErrorPagePath;

  std::unique_ptr<engine::BodyReader> dialog_body;
  if (EqualsIgnoreAsciiCase(path, kDialogPagePath)) {
    std::optional<std::string> page = context.dialog_page ? context.dialog_page->DialogPageSnapshot() : std::nullopt;
    if (page) return {true, std::make_unique<engine::MemoryBodyReader>(std::move(*page))};
    // The dialog path with no dialog open still falls through to the archive and folders. This
    // empty body is used only when none of them has the file, so the path is answered as found and
    // empty instead of 404.
    dialog_body = std::make_unique<engine::MemoryBodyReader>("");
  }
  // The dialog path meets these checks only after its snapshot was tried.
  if (!IsSafePackagePath(path) || IsRefusedPagePath(path)) return NotFound(path, context, nullptr);

  const bool logging = publication.DebugLogEnabled();
  if (logging) publication.WriteDebugLog("Resource Request: " + EscapeControlCharacters(path));
  if (auto body = context.site_archive.OpenBody(path, ranged)) return {true, std::move(body)};
  if (logging) publication.WriteDebugLog("Resource NOT COMPILED - trying external file");
  const std::vector<std::string> refused = publication.ShellOwnFiles();
  if (auto body = OpenFileBelow(publication.DataFolder(), path, refused)) return {true, std::move(body)};
  if (auto body = OpenFileBelow(publication.ExecutableFolder(), path, refused)) return {true, std::move(body)};
  // dialog_body is set only for the dialog path while no dialog is open.
  if (dialog_body) return {true, std::move(dialog_body)};
  return NotFound(path, context, nullptr);
}

}  // namespace kestrune
