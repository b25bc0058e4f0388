// The local server's own reading of a head: where it ends, the request line and headers, the
// framing checks, the path's decoding and the chunk size lines of a body. What a parsed head
// holds is what the readers after it rely on: no line break or NUL in a name or value, no more
// headers than the bound, a path that begins with "/" (or is "*"), a known protocol.
#include <string_view>

#include "platform/http/request_framing.h"

namespace {

bool HasBreak(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::http;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t length = RequestHeadLength(bytes);
  if (length > bytes.size()) __builtin_trap();
  if (length > 0 && bytes[length - 1] != '\n') __builtin_trap();
  const ParsedRequestHead parsed = ParseRequestHead(length > 0 ? bytes.substr(0, length) : bytes);
  if (parsed.fault.empty()) {
    const RequestHead& head = parsed.head;
    if (head.method.empty() || HasBreak(head.method) || head.method.find(' ') != head.method.npos) __builtin_trap();
    if (head.raw_path.empty() || (head.raw_path != "*" && head.raw_path.front() != '/')) __builtin_trap();
    if (HasBreak(head.raw_path) || HasBreak(head.query) || head.raw_path.find('?') != head.raw_path.npos)
      __builtin_trap();
    if (head.minor_version != 0 && head.minor_version != 1) __builtin_trap();
    if (head.headers.size() > kMaxRequestHeaders) __builtin_trap();
    for (const kestrune::http::Header& header : head.headers) {
      if (header.name.empty() || HasBreak(header.name) || header.name.find(':') != header.name.npos) __builtin_trap();
      if (HasBreak(header.value)) __builtin_trap();
    }
    (void)RequestHeadFault(head.headers);
    if (const auto path = DecodeRequestPath(head.raw_path)) {
      if (path->find('\0') != path->npos || path->size() > head.raw_path.size()) __builtin_trap();
    }
  }
  const size_t line_end = bytes.find('\n');
  if (const auto chunk = ParseChunkSizeLine(bytes.substr(0, line_end))) {
    if (*chunk >= (uint64_t{1} << 60)) __builtin_trap();
  }
  return 0;
}
