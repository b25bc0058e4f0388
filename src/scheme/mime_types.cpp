/*
 * Maps a file extension to its MIME type by binary search over a fixed table sorted by extension.
 * The match is exact and case-sensitive, so callers must pass the extension in lower case and
 * without its dot. An unknown extension gives an empty view.
 */
#include "scheme/mime_types.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrune {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Sorted by extension for the binary search below.
constexpr auto kTable = std::to_array<Entry>({
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"cjs", "text/javascript"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"eot", "application/vnd.ms-fontobject"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"manifest", "text/cache-manifest"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"shtml", "text/html"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xht", "application/xhtml+xml"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml"},
    {"xsl", "text/xml"},
    {"zip", "application/zip"},
});

// The sort order is checked at compile time: an entry added out of order fails the build instead
// of making the search miss entries.
static_assert(std::ranges::is_sorted(kTable, {}, &Entry::first));

}  // namespace

std::string_view MimeTypeForExtension(std::string_view extension) {
  // lower_bound compares only each entry's extension and finds the first one not less than
  // `extension`.
  const auto found = std::ranges::lower_bound(kTable, extension, {}, &Entry::first);
  // That position counts only on an exact match: "jso" lands on "json" and answers empty, and
  // anything after "zip" lands at the end.
  if (found == kTable.end() || found->first != extension) return {};
  // The view points into the static table, so it stays valid for the whole program.
  return found->second;
}

}  // namespace kestrune
