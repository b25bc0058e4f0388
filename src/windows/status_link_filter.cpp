/*
 * Maps a browser status text to what the status pane shows. A text is replaced by the resting text
 * when it is empty, or when the tag hides it. Tag 1 hides external schemes but lets the internal
 * host's http base through. Tag 2 hides internal prefixes, tag 3 hides both, and any other tag
 * shows the text.
 */
#include "windows/status_link_filter.h"

#include <array>

#include "base/text.h"
#include "base/url_helpers.h"

namespace kestrune {

std::string FilterStatusText(std::string_view text, std::string_view resting, int tag,
                             std::string_view internal_http_base, std::string_view internal_https_base) {
  if ((tag == kStatusFilterExternal && !StartsWithIgnoreAsciiCase(text, internal_http_base)) ||
      tag == kStatusFilterBoth) {
    static constexpr std::array<std::string_view, 5> kExternal = {"http", "https", "ftp", "ftps", "mailto"};
    const std::string protocol = GetUrlProtocol(text);
    for (std::string_view external : kExternal) {
      if (protocol == external) return std::string(resting);
    }
  }
  if (tag == kStatusFilterInternal || tag == kStatusFilterBoth) {
    const std::array<std::string_view, 7> internal = {"tzv://",      internal_https_base, internal_http_base,
                                                      "dodudizu://", "zvexternal://",     "zvopenext://",
                                                      "zvopenit://"};
    for (std::string_view prefix : internal) {
      // Empty bases are skipped, since an empty prefix would match every text.
      if (!prefix.empty() && StartsWithIgnoreAsciiCase(text, prefix)) return std::string(resting);
    }
  }
  return std::string(text.empty() ? resting : text);
}

}  // namespace kestrune
