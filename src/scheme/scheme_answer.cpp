/*
 * Turns a loader's PreparedAnswer into a SchemeAnswer and parses one Range header value.
 * AssembleSchemeAnswer answers a redirect with 302 and a Location line only. Otherwise it copies
 * the status and MIME type. When raw header text is present, it adds Content-Range and
 * Content-Length for a range, wraps the body in a RangeBodyReader, and splits the text into header
 * lines with AppendHeaderLines. A plain static answer gets kStaticCacheControl instead.
 */
#include "scheme/scheme_answer.h"

#include <limits>

#include "base/text.h"

namespace kestrune {
namespace {

// Accepts digits only, with no sign or blanks, and gives nullopt for empty text or a value above
// the uint64 maximum: "18446744073709551615" passes, while "18446744073709551616" fails at its
// last digit because 1844674407370955161 exceeds (max - 6) / 10.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Testing before multiplying keeps value * 10 + digit from wrapping around.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Name and value keep their surrounding blanks here; ToEngineResponse trims them later. With
// php_header_override, a Content-Type line also sets answer.mime_type.
void AppendHeaderLines(std::string_view raw, bool php_header_override, SchemeAnswer& answer) {
  while (!raw.empty()) {
    const size_t end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view{} : raw.substr(end + 1);
    // Splitting on LF and dropping one trailing CR accepts both CR LF and bare LF endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // not a header line
    SchemeHeader header{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
    if (php_header_override && EqualsIgnoreAsciiCase(Trim(header.name), "content-type")) {
      const std::string type = Trim(header.value);
      // A Content-Type equal to the current MIME type, ignoring case, is dropped rather than sent
      // twice: "Content-Type: text/html" when mime_type is already "text/html".
      if (EqualsIgnoreAsciiCase(answer.mime_type, type)) continue;
      answer.mime_type = type;
    }
    answer.headers.push_back(std::move(header));
  }
}

}  // namespace

// For a body of 1000 bytes: "bytes=0-499" gives {0,499}, "bytes=500-" gives {500,999},
// "bytes=-200" gives {800,999}, "bytes=-5000" gives {0,999}, "bytes=900-5000" gives {900,999}, and
// "bytes=1000-" gives nullopt.
std::optional<ByteRange> ParseRangeHeader(std::string_view value, uint64_t size) {
  const std::string text = Trim(value);
  if (!StartsWithIgnoreAsciiCase(text, "bytes=")) return std::nullopt;
  const std::string_view spec = std::string_view(text).substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const size_t dash = spec.find('-');
  // Returning early for size 0 also keeps size - 1 below from wrapping.
  if (dash == std::string_view::npos || size == 0) return std::nullopt;
  const std::string start_text = Trim(spec.substr(0, dash));
  const std::string end_text = Trim(spec.substr(dash + 1));
  if (start_text.empty()) {
    const auto suffix = ParseDecimal(end_text);
    // "-0" asks for no bytes, so the whole body is served.
    if (!suffix || *suffix == 0) return std::nullopt;
    return ByteRange{size - std::min(*suffix, size), size - 1};
  }
  const auto first = ParseDecimal(start_text);
  if (!first) return std::nullopt;
  uint64_t last = size - 1;
  if (!end_text.empty()) {
    const auto end = ParseDecimal(end_text);
    if (!end) return std::nullopt;
    last = std::min(*end, size - 1);
  }
  // A start past the clamped end, or a reversed range such as "500-100", serves the whole body.
  if (*first > last) return std::nullopt;
  return ByteRange{*first, last};
}

SchemeAnswer AssembleSchemeAnswer(PreparedAnswer prepared, bool php_header_override) {
  SchemeAnswer answer;
  // A redirect ignores the prepared status, body and header text.
  if (!prepared.redirect_url.empty()) {
    answer.status = 302;
    answer.status_text = "Found";
    answer.redirect_url = prepared.redirect_url;
    answer.headers.push_back({"Location", prepared.redirect_url});
    return answer;
  }
  answer.status = prepared.status;
  answer.status_text = prepared.status_text;
  answer.mime_type = prepared.mime_type;
  // A body of unknown size counts as 0 here; ToEngineResponse then sets no content length for it.
  const uint64_t body_size = prepared.body ? prepared.body->Size().value_or(0) : 0;
  answer.content_length = body_size;
  if (prepared.response_header) {
    std::string raw = *prepared.response_header;
    // Range lines are added only on the raw-header path, after any PHP lines. Range {100,199} of
    // 1000 bytes gives "Content-Range: bytes 100-199/1000" and a length of 100.
    if (prepared.range && prepared.body) {
      const ByteRange range = *prepared.range;
      raw += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
             std::to_string(body_size) + "\r\n";
      raw += "Content-Length: " + std::to_string(range.last - range.first + 1) + "\r\n";
      answer.content_length = range.last - range.first + 1;
      prepared.body = std::make_unique<RangeBodyReader>(std::move(prepared.body), range.first, range.last);
    }
    AppendHeaderLines(raw, php_header_override, answer);
  } else {
    answer.headers.push_back({"Cache-Control", std::string(kStaticCacheControl)});
  }
  answer.body = std::move(prepared.body);
  return answer;
}

}  // namespace kestrune
