// PHP's FastCGI reply records, fed in the pieces a socket gives, and the header block it carries.
#include "base/error.h"
#include "php/fastcgi_record.h"
#include "php/http_response_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  fastcgi::ReplyReader reader;
  try {
    while (!bytes.empty() && !reader.complete()) {
      const size_t used = reader.Feed(bytes.substr(0, piece));
      if (used > piece) __builtin_trap();
      bytes.remove_prefix(std::min(piece, bytes.size()));
    }
  } catch (const FormatError&) {
    return 0;
  }
  TALHTTPResponseHeader header;
  header.SetRawHeaderText(reader.standard_output());
  header.StatusCode();
  header.ContentType();
  return 0;
}
