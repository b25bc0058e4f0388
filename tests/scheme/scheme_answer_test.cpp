/*
 * Checks range handling and answer assembly for the scheme. ParseRangeHeader turns a Range value
 * into an inclusive ByteRange clamped to the entry size, or nullopt when it cannot be served.
 * AssembleSchemeAnswer turns a PreparedAnswer into status, headers, MIME type, length and a body
 * limited to that range. RangeBodyReader bounds Read and Skip to the range, and the header tests
 * cover static pages, unrangeable media, passed-through PHP headers and redirects.
 */
#include "scheme/scheme_answer.h"

#include <gtest/gtest.h>

#include "support/scheme_test_fakes.h"

namespace kestrune {
namespace {

using testing::HeaderValue;
using testing::ReadAll;

// A header value, the entry size it is parsed against, and the expected inclusive range, or
// nullopt for a refusal.
struct RangeCase {
  std::string value;
  uint64_t size;
  std::optional<ByteRange> expected;
};

TEST(SchemeRangeTest, ParsesByteRanges) {
  // An end past the entry is clamped to size - 1, and a suffix longer than the entry covers all of
  // it. Refused are reversed bounds, several ranges, a start at or past the size, an empty entry,
  // a zero suffix, non-digits, a missing dash, another unit and a number too large to hold.
  const RangeCase cases[] = {
      {"bytes=0-", 1000, ByteRange{0, 999}},
      {"bytes=100-199", 1000, ByteRange{100, 199}},
      {"bytes=900-5000", 1000, ByteRange{900, 999}},
      {"bytes=0-0", 1000, ByteRange{0, 0}},       // one byte, not the whole entry
      {"bytes=-500", 1000, ByteRange{500, 999}},  // the last 500 bytes
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"BYTES= 10 - 19 ", 1000, ByteRange{10, 19}},
      {"bytes=999-", 1000, ByteRange{999, 999}},
      {"bytes=500-100", 1000, std::nullopt},
      {"bytes=0-10,20-30", 1000, std::nullopt},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=x-5", 1000, std::nullopt},
      {"bytes=5-y", 1000, std::nullopt},
      {"bytes=5", 1000, std::nullopt},
      {"items=0-5", 1000, std::nullopt},
      {"bytes=99999999999999999999999-", 1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRangeHeader(c.value, c.size), c.expected) << c.value;
}

// Byte i is 'a' + i % 26, so any offset's expected byte is known; e.g. byte 940 is 'e'.
std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

TEST(SchemeRangeTest, RangeAnswersCarryExactlyTheRangesBytes) {
  const std::string entry = Bytes(1000);
  struct Case {
    std::string value;
    std::string content_range;
    uint64_t first, length;
  };
  // length is last - first + 1 of the clamped range; e.g. 900-5000 on 1000 bytes becomes 900-999,
  // 100 bytes.
  const Case cases[] = {
      {"bytes=0-", "bytes 0-999/1000", 0, 1000},          {"bytes=100-199", "bytes 100-199/1000", 100, 100},
      {"bytes=900-5000", "bytes 900-999/1000", 900, 100}, {"bytes=0-0", "bytes 0-0/1000", 0, 1},
      {"bytes=-500", "bytes 500-999/1000", 500, 500},
  };
  for (const auto& c : cases) {
    PreparedAnswer prepared;
    prepared.status = 206;
    prepared.status_text = "Partial Content";
    prepared.mime_type = "video/mp4";
    prepared.body = std::make_unique<engine::MemoryBodyReader>(entry);
    prepared.response_header = "";
    // The range is parsed against the entry's size first, and assembly then limits the body and
    // Content-Length to it.
    prepared.range = ParseRangeHeader(c.value, entry.size());
    SchemeAnswer answer = AssembleSchemeAnswer(std::move(prepared), false);
    EXPECT_EQ(HeaderValue(answer, "Content-Range"), c.content_range) << c.value;
    EXPECT_EQ(HeaderValue(answer, "Content-Length"), std::to_string(c.length)) << c.value;
    // As in the media case further on, setting response_header, even to an empty string, goes with
    // no Cache-Control header.
    EXPECT_EQ(HeaderValue(answer, "Cache-Control"), std::nullopt) << c.value;
    EXPECT_EQ(answer.content_length, c.length) << c.value;
    EXPECT_EQ(ReadAll(answer.body.get()), entry.substr(c.first, c.length)) << c.value;
  }
}

TEST(SchemeRangeTest, SkipInsideARangeNeverPassesItsEnd) {
  // The reader exposes bytes 10 through 19 of a 100-byte body, ten bytes in all.
  RangeBodyReader body(std::make_unique<engine::MemoryBodyReader>(Bytes(100)), 10, 19);
  EXPECT_EQ(body.Skip(4), 4u);
  // After skipping 4, reading starts at byte 14 and yields the 6 bytes left in the range.
  EXPECT_EQ(ReadAll(&body), Bytes(100).substr(14, 6));
  // At the range's end Skip returns 0 even though the underlying body still has 80 bytes.
  EXPECT_EQ(body.Skip(5), 0u);
}

TEST(SchemeAnswerTest, AssemblesHeadersByKindOfAnswer) {
  {  // a plain static page
    PreparedAnswer prepared;
    prepared.mime_type = "text/html; charset=iso-8859-1";
    prepared.body = std::make_unique<engine::MemoryBodyReader>("<p>");
    SchemeAnswer answer = AssembleSchemeAnswer(std::move(prepared), false);
    // With no status set the answer is a 200, and a plain static page gets the public cache
    // header.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(HeaderValue(answer, "Cache-Control"), "public, max-age=360");
    EXPECT_EQ(answer.mime_type, "text/html; charset=iso-8859-1");  // the charset stays
    EXPECT_EQ(answer.content_length, 3u);
  }
  {  // a media entry whose range could not be served: whole entry, no cache header
    PreparedAnswer prepared;
    prepared.body = std::make_unique<engine::MemoryBodyReader>("abc");
    prepared.response_header = "";
    SchemeAnswer answer = AssembleSchemeAnswer(std::move(prepared), false);
    EXPECT_TRUE(answer.headers.empty());
    EXPECT_EQ(ReadAll(answer.body.get()), "abc");
  }
  {  // PHP's header, passed through line by line
    PreparedAnswer prepared;
    prepared.status = 200;
    prepared.mime_type = "text/html";
    // Blank and whitespace-only lines and a line without a colon are dropped. A value keeps its
    // leading space and is split only at the first colon, and a bare \n also ends a line.
    prepared.response_header =
        "Set-Cookie: a=1\r\n\r\n  \r\nX-Two: x:y\nbroken line\r\nContent-Type: text/html; charset=utf-8\r\n";
    SchemeAnswer answer = AssembleSchemeAnswer(std::move(prepared), true);
    ASSERT_EQ(answer.headers.size(), 3u);
    EXPECT_EQ(answer.headers[0], (SchemeHeader{"Set-Cookie", " a=1"}));
    EXPECT_EQ(answer.headers[1], (SchemeHeader{"X-Two", " x:y"}));
    // With the flag true, the Content-Type line replaces the prepared MIME type.
    EXPECT_EQ(answer.mime_type, "text/html; charset=utf-8");
    EXPECT_EQ(HeaderValue(answer, "Cache-Control"), std::nullopt);
  }
  {  // with the override on, a Content-Type equal to the MIME type is passed over
    PreparedAnswer prepared;
    prepared.mime_type = "TEXT/HTML";
    prepared.response_header = "Content-Type: text/html\r\n";
    // The comparison ignores case, so TEXT/HTML matches text/html and no header is added.
    EXPECT_TRUE(AssembleSchemeAnswer(std::move(prepared), true).headers.empty());
  }
  {  // a router redirect is only that
    PreparedAnswer prepared;
    prepared.redirect_url = "http://kestrune.invalid/new.htm";
    prepared.body = std::make_unique<engine::MemoryBodyReader>("ignored");
    SchemeAnswer answer = AssembleSchemeAnswer(std::move(prepared), false);
    EXPECT_EQ(answer.redirect_url, "http://kestrune.invalid/new.htm");
    // Setting redirect_url yields a 302 carrying only a Location header, and the prepared body is
    // dropped.
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.headers, (SchemeHeaders{{"Location", "http://kestrune.invalid/new.htm"}}));
    EXPECT_EQ(answer.body, nullptr);
  }
}

}  // namespace
}  // namespace kestrune
