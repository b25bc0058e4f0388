#include "script/zv_support.h"

#include <cstdio>

namespace kestrune {

std::string ZvJavaScriptString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  // Keeps the literal from closing a surrounding script element, and from ending a line in
  // older script engines (U+2028, U+2029).
  for (size_t at = out.find("</"); at != std::string::npos; at = out.find("</", at + 3)) out.replace(at, 2, "<\\/");
  size_t at;
  while ((at = out.find("\xE2\x80\xA8")) != std::string::npos) out.replace(at, 3, "\\u2028");
  while ((at = out.find("\xE2\x80\xA9")) != std::string::npos) out.replace(at, 3, "\\u2029");
  return out + "\"";
}

}  // namespace kestrune
