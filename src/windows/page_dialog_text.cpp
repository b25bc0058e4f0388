/*
 * Derives display strings from URLs, filter lists and download records, keeping no state;
 * PageDialogTitle builds on ExternalPageHost.
 */
#include "windows/page_dialog_text.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace kestrune {

std::string ExternalPageHost(std::string_view url, std::string_view internal_host) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const std::string scheme = AsciiLower(url.substr(0, scheme_end));
  if (scheme == "tzv" || scheme == "dodudizu" || scheme == "about" || scheme == "data") return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    rest = rest.substr(0, rest.find(']') == std::string_view::npos ? rest.size() : rest.find(']') + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  std::string host = AsciiLower(rest);
  if (host.empty() || host == AsciiLower(internal_host)) return {};
  return host;
}

std::string PageDialogTitle(std::string_view caption, std::string_view origin_url, std::string_view internal_host) {
  std::string title(caption);
  const std::string host = ExternalPageHost(origin_url, internal_host);
  if (host.empty()) return title;
  return title.empty() ? host : title + " - " + host;
}

bool DownloadFilterBlocks(std::string_view filter, std::string_view mime_type) {
  const std::string wanted = AsciiLower(Trim(mime_type));
  if (wanted.empty()) return false;
  size_t start = 0;
  // The <= bound also tests the entry after the last separator; runs of separators yield empty
  // entries, which never match the non-empty wanted. Filter "text/html, Application/PDF" blocks
  // "application/pdf".
  while (start <= filter.size()) {
    size_t end = filter.find_first_of(" \t\r\n,;|", start);
    if (end == std::string_view::npos) end = filter.size();
    if (AsciiLower(Trim(filter.substr(start, end - start))) == wanted) return true;
    start = end + 1;
  }
  return false;
}

std::string DownloadProgressText(const engine::DownloadItem& item) {
  std::string path = item.full_path.empty() ? item.suggested_name : item.full_path;
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A negative percent means the size is unknown; otherwise it is capped at 100, and the name is
  // whatever follows the last "/".
  if (item.percent >= 0) return "Downloading " + name + " - " + std::to_string(std::min(item.percent, 100)) + " %";
  return "Downloading " + name + " - " + std::to_string(item.received_bytes) + " bytes";
}

}  // namespace kestrune
