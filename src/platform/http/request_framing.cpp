#include "platform/http/request_framing.h"

#include <algorithm>

#include "base/text.h"

namespace kestrune::http {
namespace {

bool IsDecimal(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> RequestHeadFault(const std::vector<Header>& headers) {
  const std::string* length = nullptr;
  int transfer_encodings = 0;
  int hosts = 0;
  for (const Header& header : headers) {
    if (EqualsIgnoreAsciiCase(header.name, "Host")) {
      if (++hosts > 1) return "more than one Host header";
    } else if (EqualsIgnoreAsciiCase(header.name, "Transfer-Encoding")) {
      if (++transfer_encodings > 1) return "more than one Transfer-Encoding header";
    } else if (EqualsIgnoreAsciiCase(header.name, "Content-Length")) {
      if (!IsDecimal(Trim(header.value))) return "a Content-Length that is not a number";
      if (length && Trim(*length) != Trim(header.value)) return "two differing Content-Length headers";
      length = &header.value;
    }
  }
  if (length && transfer_encodings > 0) return "Content-Length beside Transfer-Encoding";
  return std::nullopt;
}

std::optional<std::string> DecodeRequestPath(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    decoded += c;
  }
  return decoded;
}

}  // namespace kestrune::http
