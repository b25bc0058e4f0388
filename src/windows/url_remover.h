// Removes web addresses from a text (window titles show a page's title without them).
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

class TUrlRemover {
 public:
  // Every http, https or ftp address is removed; a full stop or closing bracket right after an
  // address stays, as does everything else.
  static std::string RemoveUrls(std::string_view text);
};

}  // namespace kestrune
