// Reducing a download's suggested name to a plain file name.
#include "windows/download_name.h"

namespace kestrune {

namespace {

std::string LastSegment(const std::string& text) {
  const size_t slash = text.find_last_of("/\\");
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string clean;
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f) clean += static_cast<char>(c);
  }
  const size_t first = clean.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  clean = clean.substr(first, clean.find_last_not_of(' ') - first + 1);
  // A name of dots alone ("." and ".." above all) names a folder, not a file.
  if (clean.find_first_not_of('.') == std::string::npos) return "";
  return clean;
}

std::string UrlPath(const std::string& url) {
  std::string rest = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = rest.find("://");
  if (scheme == std::string::npos) return rest;
  const size_t path = rest.find('/', scheme + 3);
  return path == std::string::npos ? "" : rest.substr(path);
}

}  // namespace

std::string SafeDownloadName(const std::string& suggested, const std::string& url) {
  std::string name = LastSegment(suggested);
  if (name.empty()) name = LastSegment(UrlPath(url));
  return name.empty() ? "download" : name;
}

}  // namespace kestrune
