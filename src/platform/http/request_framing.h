// The server's own reading of a request's head, and the checks of it that a second reader could
// take differently (request smuggling): framing, repeated Host headers, a path that decodes to a
// NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_server.h"

namespace kestrune::http {

// The longest head read; a longer one is refused before it is parsed.
inline constexpr size_t kMaxRequestHead = 16 * 1024;
inline constexpr size_t kMaxRequestHeaders = 64;

// How many bytes of `bytes` the head takes, its blank line included; 0 while it is not whole.
// Lines end in CRLF or a bare LF.
size_t RequestHeadLength(std::string_view bytes);

struct RequestHead {
  std::string method;
  std::string raw_path;   // the target's path as sent (not decoded), "*" for "OPTIONS *"
  std::string query;      // after the "?", as sent
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<Header> headers;
};

// A head that parses, or why not (`fault` is then set). `head` is one whole head as
// RequestHeadLength measures it. Refused: a request line that is not "METHOD target HTTP/1.x",
// a target that is neither a path, "*" nor an absolute http(s) address, a header line without a
// token and a colon, folded lines, control characters, more than kMaxRequestHeaders headers.
struct ParsedRequestHead {
  RequestHead head;
  std::string fault;
};
ParsedRequestHead ParseRequestHead(std::string_view head);

// Why the head must be refused, or nothing when it frames its body one way only. Refused: a
// Content-Length that is not a plain decimal number ("3, 40"), two that differ, one beside a
// Transfer-Encoding, more than one Transfer-Encoding, more than one Host.
std::optional<std::string> RequestHeadFault(const std::vector<Header>& headers);

// The path percent-decoded once ("+" stays), or nothing when it decodes to a NUL: the rest of
// the program holds paths as C strings would, and a NUL would cut them.
std::optional<std::string> DecodeRequestPath(std::string_view raw);

// The size of a chunk from its size line (without the line end): hex digits, then maybe ";" and
// extensions. Nothing for anything else, or a size of more than 15 hex digits.
std::optional<uint64_t> ParseChunkSizeLine(std::string_view line);

}  // namespace kestrune::http
