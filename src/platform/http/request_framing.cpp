/*
 * Reads and vets an HTTP/1.x request head in stages. RequestHeadLength finds where the head ends
 * in the bytes read so far, and ParseRequestHead splits that head into a request line and a header
 * list. RequestHeadFault then checks the headers for framing that could be read two ways, and
 * DecodeRequestPath decodes the raw path. ParseChunkSizeLine is used separately while a chunked
 * body is read. The functions share no state.
 */
#include "platform/http/request_framing.h"

#include <algorithm>

#include "base/text.h"

namespace kestrune::http {
namespace {

// Empty text is not decimal, so a Content-Length of only spaces is refused.
bool IsDecimal(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) { return !text.empty() && std::ranges::all_of(text, IsTokenChar); }

// Visible characters and spaces of a header value; obs-text (bytes from 0x80) is kept as sent.
bool IsFieldValue(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab and every byte from space upward pass, except DEL. The cast matters: bytes from 0x80 are
    // negative as plain char and would otherwise fail the comparison.
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

size_t RequestHeadLength(std::string_view bytes) {
  // Each LF is checked for a following LF or CRLF. In "GET / HTTP/1.1\r\n\r\n" the first LF is at
  // 15 and "\r\n" follows at 16 and 17, so the head is 18 bytes.
  for (size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
    // An LF then CR with nothing after it yet gives 0, so the caller waits for more bytes instead
    // of guessing.
    if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
  }
  return 0;
}

ParsedRequestHead ParseRequestHead(std::string_view head) {
  ParsedRequestHead parsed;
  // The fault is returned with the partly filled head beside it.
  const auto fail = [&parsed](std::string why) {
    parsed.fault = std::move(why);
    return parsed;
  };
  // Checked before splitting, so an oversized head never builds the line vector.
  if (head.size() > kMaxRequestHead) return fail("a head longer than " + std::to_string(kMaxRequestHead) + " bytes");
  std::vector<std::string_view> lines;
  // Splits on LF and strips one CR per line, so the blank line that ends the head shows up as a
  // final empty entry.
  for (size_t start = 0; start < head.size();) {
    size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // Empty lines before the request line are a client's leftovers of the previous body.
  size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  if (first == lines.size()) return fail("an empty head");

  const std::string_view request_line = lines[first];
  const size_t space1 = request_line.find(' ');
  // Exactly two spaces are needed: "GET /a b HTTP/1.1" has a third and is refused rather than
  // split.
  const size_t space2 = space1 == std::string_view::npos ? space1 : request_line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos || request_line.find(' ', space2 + 1) != std::string_view::npos)
    return fail("a request line that is not three words");
  const std::string_view method = request_line.substr(0, space1);
  std::string_view target = request_line.substr(space1 + 1, space2 - space1 - 1);
  const std::string_view version = request_line.substr(space2 + 1);
  if (!IsToken(method) || method.size() > 32) return fail("a method that is not a token");
  if (version == "HTTP/1.1")
    parsed.head.minor_version = 1;
  else if (version == "HTTP/1.0")
    parsed.head.minor_version = 0;
  else
    return fail("a protocol other than HTTP/1.0 or HTTP/1.1");
  if (target.empty() || !std::ranges::all_of(target, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7f;
      }))
    return fail("a target with spaces or control characters");
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualsIgnoreAsciiCase(target.substr(0, scheme.size()), scheme)) {
      const size_t slash = target.find_first_of("/?", scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.front() == '?') return fail("an absolute target without a path");
      break;
    }
  }
  // The target cannot be empty here, because the byte check refused that. "*" passes only as the
  // whole target.
  if (target != "*" && target.front() != '/') return fail("a target that is not a path");
  const size_t question = target.find('?');
  parsed.head.method = method;
  parsed.head.raw_path = target.substr(0, question);
  if (question != std::string_view::npos) parsed.head.query = target.substr(question + 1);

  for (size_t i = first + 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) continue;  // the blank line that ends the head
    if (line.front() == ' ' || line.front() == '\t') return fail("a folded header line");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
      return fail("a header line without a name and a colon");
    // Only the value is trimmed. The name keeps any space, so "Host :x" fails IsToken.
    const std::string_view value = TrimSpaces(line.substr(colon + 1));
    if (!IsFieldValue(value)) return fail("a header value with control characters");
    // Counted before the push, so exactly kMaxRequestHeaders headers pass and one more fails.
    if (parsed.head.headers.size() == kMaxRequestHeaders)
      return fail("more than " + std::to_string(kMaxRequestHeaders) + " headers");
    parsed.head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return parsed;
}

std::optional<uint64_t> ParseChunkSizeLine(std::string_view line) {
  // With no ";" the find gives npos and min clamps it to the size. Extensions after ";" are
  // ignored unparsed.
  const size_t end = std::min(line.find(';'), line.size());
  const std::string_view digits = TrimSpaces(line.substr(0, end));
  // Fifteen hex digits reach at most 2^60 - 1, so size * 16 cannot overflow 64 bits.
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  uint64_t size = 0;
  for (const char c : digits) {
    const int value = HexValue(c);
    if (value < 0) return std::nullopt;
    size = size * 16 + static_cast<uint64_t>(value);
  }
  return size;
}

std::optional<std::string> RequestHeadFault(const std::vector<Header>& headers) {
  const std::string* length = nullptr;
  int transfer_encodings = 0;
  int hosts = 0;
  for (const Header& header : headers) {
    // Names compare without case, so "host" after "Host" counts as a repeat.
    if (EqualsIgnoreAsciiCase(header.name, "Host")) {
      if (++hosts > 1) return "more than one Host header";
    } else if (EqualsIgnoreAsciiCase(header.name, "Transfer-Encoding")) {
      if (++transfer_encodings > 1) return "more than one Transfer-Encoding header";
    } else if (EqualsIgnoreAsciiCase(header.name, "Content-Length")) {
      if (!IsDecimal(Trim(header.value))) return "a Content-Length that is not a number";
      // Repeats pass only with equal trimmed text, so "10" and "010" are refused as differing.
      if (length && Trim(*length) != Trim(header.value)) return "two differing Content-Length headers";
      length = &header.value;
    }
  }
  // Checked after the loop, so the order of the two headers does not matter.
  if (length && transfer_encodings > 0) return "Content-Length beside Transfer-Encoding";
  return std::nullopt;
}

std::optional<std::string> DecodeRequestPath(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Only "%" followed by two hex digits decodes. "%zz" and a trailing "%4" stay literal, and
    // "%2F" becomes a "/" no different from a sent one.
    if (c == '%' && i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
    }
    // A literal NUL and "%00" are refused alike.
    if (c == '\0') return std::nullopt;
    decoded += c;
  }
  return decoded;
}

}  // namespace kestrune::http
