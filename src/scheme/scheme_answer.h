// Byte ranges and the assembly of an answer's status, MIME type and header lines, shared by
// static answers and PHP answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scheme/scheme_request.h"

namespace kestrune {

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

// One "bytes=" range of a body of `size` bytes (RFC 7233: "a-b", "a-", "-n"); nullopt when the
// whole body is to be served instead: several ranges, another unit, bad syntax, an empty body or
// a range that lies past the end.
std::optional<ByteRange> ParseRangeHeader(std::string_view value, uint64_t size);

// What a loader (static or PHP) hands over to be answered.
struct PreparedAnswer {
  int status = 200;
  std::string status_text = "OK";
  std::string mime_type;
  std::unique_ptr<engine::BodyReader> body;
  // Raw header lines ("Name: value" ended by CR LF): PHP's header, or empty for a range answer.
  // Absent for plain static answers, which are the ones given a Cache-Control header.
  std::optional<std::string> response_header;
  std::optional<ByteRange> range;  // a 206 answer's bytes of `body`
  std::string redirect_url;        // set: the answer is only a redirect there
};

inline constexpr std::string_view kStaticCacheControl = "public, max-age=360";

SchemeAnswer AssembleSchemeAnswer(PreparedAnswer prepared, bool php_header_override);

}  // namespace kestrune
