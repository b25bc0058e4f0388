// The FastCGI request bytes and the reading of replies, over a scripted in-memory channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <sstream>
#include <streambuf>

#include "base/error.h"
#include "php/fastcgi_record.h"
#include "php/fastcgi_runner_engine.h"
#include "php/php_messages.h"

namespace kestrune {
namespace {

// An engine whose channel is a list of reply pieces; what it sends is kept.
class ScriptedEngine : public TALPhpFastCgiRunnerEngine {
 public:
  // Each string is one piece. A read returns at most the rest of the front piece and never joins
  // two, so the way a reply is split decides where the reader's input breaks.
  std::deque<std::string> replies;
  std::string sent;
  size_t write_limit = SIZE_MAX;  // total bytes the channel takes before it reports full
  bool close_when_empty = true;

 protected:
  size_t WriteBytes(const char* data, size_t count) override {
    // A short write: once write_limit bytes in all have been taken, every further write takes zero
    // bytes.
    size_t take = std::min(count, write_limit - sent.size());
    sent.append(data, take);
    return take;
  }
  os::ReadResult ReadBytes(char* buffer, size_t capacity, os::Deadline) override {
    // With no piece left, a read reports the channel closed; with close_when_empty false it
    // reports a timeout instead, like a peer that stays silent.
    if (replies.empty()) return {close_when_empty ? os::ReadStatus::kClosed : os::ReadStatus::kTimedOut, 0};
    std::string& front = replies.front();
    size_t take = std::min(capacity, front.size());
    std::copy_n(front.data(), take, buffer);
    front.erase(0, take);
    if (front.empty()) replies.pop_front();
    return {os::ReadStatus::kData, take};
  }
  os::IoReadiness WaitForIo(bool want_write, os::Deadline) override {
    // Readable while pieces remain; writable only when asked for and still below the limit.
    return {!replies.empty(), want_write && sent.size() < write_limit};
  }
};

// Builds one FastCGI record: version 1, the type, the two-byte request id field, the content
// length as high byte then low byte (35,000 gives 0x88 then 0xB8), the padding length and a zero
// byte, then the content and the padding bytes.
std::string Record(uint8_t type, std::string_view content, uint8_t padding = 0) {
  std::string out;
  out.push_back(1);
  out.push_back(static_cast<char>(type));
  out += std::string("\x00\x01", 2);
  out.push_back(static_cast<char>(content.size() >> 8));
  out.push_back(static_cast<char>(content.size() & 0xFF));
  out.push_back(static_cast<char>(padding));
  out.push_back(0);
  out += content;
  out += std::string(padding, '\x55');
  return out;
}

// The end record's eight content bytes: a zero application status, the protocol status byte and
// three zero bytes.
std::string EndRequest(uint8_t protocol_status = 0) {
  return Record(fastcgi::kEndRequest,
                std::string("\0\0\0\0", 4) + static_cast<char>(protocol_status) + std::string(3, '\0'));
}

struct Outcome {
  std::string body;
  TALHTTPResponseHeader header;
  std::string error;
  int events = 0;
  std::string error_output;
};

// Runs one request and keeps all that the tests check: how often the header callback ran, the text
// given to the error output handler, the thrown message, and the body written so far, which is
// kept even when Execute throws.
Outcome RunRequest(ScriptedEngine& engine, TALStringsA variables = {}, std::istream* body = nullptr) {
  Outcome outcome;
  std::ostringstream out;
  engine.set_error_output_handler([&](const std::string& text) { outcome.error_output += text; });
  try {
    engine.Execute(
        variables, body, out, outcome.header,
        [&](TALPhpRunnerEngine&, TALHTTPResponseHeader&, void*) { ++outcome.events; }, nullptr);
  } catch (const Error& e) {
    outcome.error = e.what();
  }
  outcome.body = out.str();
  return outcome;
}

// Splits the records of a request into (type, content) pairs, checking every header.
std::vector<std::pair<int, std::string>> ParseRequest(std::string_view bytes) {
  std::vector<std::pair<int, std::string>> records;
  while (!bytes.empty()) {
    EXPECT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes[0], 1);
    // The content length is big-endian in bytes 4 and 5 and the padding length is byte 6; the next
    // record starts after the 8-byte header, the content and the padding.
    size_t length = (static_cast<uint8_t>(bytes[4]) << 8) | static_cast<uint8_t>(bytes[5]);
    size_t padding = static_cast<uint8_t>(bytes[6]);
    records.emplace_back(bytes[1], std::string(bytes.substr(8, length)));
    bytes.remove_prefix(8 + length + padding);
  }
  return records;
}

// A whole answer: two header lines, the blank line and an eleven-byte body.
const std::string kPage = "Content-Type: text/html\r\nX-A: 1\r\n\r\n<p>body</p>";

TEST(FastCgiRequest, LengthFieldsUseOneByteBelow128AndFourFrom128) {
  struct Case {
    size_t name_length, value_length;
    std::string expected_prefix;
  };
  // A length below 128 takes one byte. From 128 it takes four bytes, big-endian, with the top bit
  // set: 128 is 0x80 0x00 0x00 0x80, and 70,000 (0x11170) is 0x80 0x01 0x11 0x70. That last prefix
  // is never compared, because the pair is refused first.
  const Case cases[] = {
      {1, 0, ""},  // an empty value sends nothing
      {1, 127, std::string("\x01\x7F", 2)},
      {127, 1, std::string("\x7F\x01", 2)},
      {128, 1, std::string("\x80\x00\x00\x80\x01", 5)},
      {1, 128, std::string("\x01\x80\x00\x00\x80", 5)},
      {1, 70000, std::string("\x01\x80\x01\x11\x70", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name " + std::to_string(c.name_length) + ", value " + std::to_string(c.value_length));
    TALStringsA variables{{std::string(c.name_length, 'N'), std::string(c.value_length, 'v')}};
    // A pair this large must throw rather than be split over several records.
    if (c.value_length > 65000) {
      EXPECT_THROW(fastcgi::BuildParamRecords(variables), Error);
      continue;
    }
    auto records = ParseRequest(fastcgi::BuildParamRecords(variables));
    // Every params stream ends with an empty params record.
    ASSERT_EQ(records.back(), std::make_pair(int{fastcgi::kParams}, std::string()));
    // An empty value sends no pair at all, so the end record is the only one.
    if (c.expected_prefix.empty()) {
      EXPECT_EQ(records.size(), 1u);
      continue;
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].second.substr(0, c.expected_prefix.size()), c.expected_prefix);
    // The record holds exactly the length prefix, the name and the value.
    EXPECT_EQ(records[0].second.size(), c.expected_prefix.size() + c.name_length + c.value_length);
  }
}

TEST(FastCgiRequest, PairsUpTo65535BytesFitAndLargerOnesAreRefused) {
  // Name of 4 bytes (1-byte length field), value with a 4-byte field: 65,526 makes 65,535.
  std::string out;
  // The pair fills one record exactly: 8 header bytes and 65,535 bytes of content, with no
  // padding.
  EXPECT_NO_THROW(fastcgi::AppendParamRecord(out, "NAME", std::string(65526, 'x')));
  EXPECT_EQ(out.size(), 8u + 65535u);
  try {
    fastcgi::AppendParamRecord(out, "NAME", std::string(65527, 'x'));
    FAIL() << "a 65,536-byte pair was accepted";
  } catch (const Error& e) {
    // The message must name the variable that did not fit.
    EXPECT_NE(std::string(e.what()).find("NAME"), std::string::npos) << e.what();
  }
}

TEST(FastCgiRequest, RequestRefusedForAnOversizedVariableSendsNothing) {
  ScriptedEngine engine;
  engine.replies.push_back(Record(fastcgi::kStdout, kPage) + EndRequest());
  // 70,000 bytes is past the pair limit. The error names the variable and the engine writes
  // nothing, so the pairs are all built before the first write.
  auto outcome = RunRequest(engine, {{"HTTP_COOKIE", std::string(70000, 'c')}});
  EXPECT_NE(outcome.error.find("HTTP_COOKIE"), std::string::npos) << outcome.error;
  EXPECT_TRUE(engine.sent.empty());
}

TEST(FastCgiRequest, StandardInputPiecesAndContentLength) {
  struct Case {
    const char* name;
    std::optional<size_t> body;
    std::vector<size_t> pieces;
  };
  // Standard input goes in records of at most 8,184 bytes, and one empty record closes it; with no
  // stream, or an empty one, only that empty record goes. For 8,185 bytes the pieces are 8,184, 1
  // and 0.
  const Case cases[] = {
      {"no stream", std::nullopt, {0}},
      {"empty stream", 0, {0}},
      {"one byte", 1, {1, 0}},
      {"exactly one piece", 8184, {8184, 0}},
      {"one piece and one byte", 8185, {8184, 1, 0}},
      {"three pieces", 3 * 8184 + 7, {8184, 8184, 8184, 7, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    engine.replies.push_back(Record(fastcgi::kStdout, kPage) + EndRequest());
    std::string body_text;
    std::istringstream body;
    if (c.body) {
      for (size_t i = 0; i < *c.body; ++i) body_text.push_back(static_cast<char>('a' + i % 26));
      body.str(body_text);
    }
    // CONTENT_LENGTH starts at the wrong value 999, which the engine must overwrite with the bytes
    // it sends; EMPTY has an empty value and must not be sent.
    TALStringsA variables{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "999"}, {"EMPTY", ""}};
    std::ostringstream out;
    TALHTTPResponseHeader header;
    engine.Execute(variables, c.body ? &body : nullptr, out, header, nullptr, nullptr);
    // CONTENT_LENGTH replaced in place with the bytes sent.
    EXPECT_EQ(variables.entries()[1],
              std::make_pair(std::string("CONTENT_LENGTH"), std::to_string(c.body.value_or(0))));
    auto records = ParseRequest(engine.sent);
    ASSERT_GE(records.size(), 1u);
    // The request opens with the same 16 bytes whatever the variables and the body.
    EXPECT_EQ(engine.sent.substr(0, 16),
              std::string("\x01\x01\x00\x01\x00\x08\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00", 16));
    std::vector<size_t> pieces;
    std::string stdin_bytes;
    std::vector<std::string> param_names;
    for (const auto& [type, content] : records) {
      if (type == fastcgi::kStdin) {
        pieces.push_back(content.size());
        stdin_bytes += content;
      }
      // Reads the name with one-byte length fields: the name length is byte 0, the value length
      // byte 1, and the name starts at byte 2. Only the first name of each params record is read,
      // so expecting both names shows that each pair goes in a record of its own.
      if (type == fastcgi::kParams && !content.empty()) param_names.push_back(content.substr(2, content[0]));
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(stdin_bytes, body_text);
    EXPECT_EQ(param_names, (std::vector<std::string>{"REQUEST_METHOD", "CONTENT_LENGTH"}));
  }
}

// A body read as it arrives (a connection): it cannot seek, and counts what it has given.
class ArrivingBody final : public std::streambuf {
 public:
  explicit ArrivingBody(size_t size) : size_(size) {}
  size_t given() const { return given_; }

 protected:
  // Hands out at most 4,096 bytes per call, each byte 'a' plus its offset modulo 26, so a receiver
  // can check any byte by its position. Seeking is not overridden, so the stream cannot seek and
  // the body's length cannot be learnt that way.
  int_type underflow() override {
    if (given_ == size_) return traits_type::eof();
    // The last piece is shorter when the remaining size is not a multiple of 4,096.
    const size_t count = std::min(piece_.size(), size_ - given_);
    for (size_t i = 0; i < count; ++i) piece_[i] = static_cast<char>('a' + (given_ + i) % 26);
    given_ += count;
    setg(piece_.data(), piece_.data(), piece_.data() + count);
    return traits_type::to_int_type(piece_[0]);
  }

 private:
  size_t size_;
  size_t given_ = 0;
  std::string piece_ = std::string(4096, '\0');
};

// Notes how far the body had been read ahead of what the channel had taken, at every write.
class WindowWatchingEngine final : public ScriptedEngine {
 public:
  const ArrivingBody* body = nullptr;
  size_t most_ahead = 0;

 protected:
  size_t WriteBytes(const char* data, size_t count) override {
    // sent also counts record headers and params, so the recorded gap is a lower bound on how much
    // of the body was read ahead of the channel.
    if (body && body->given() > sent.size()) most_ahead = std::max(most_ahead, body->given() - sent.size());
    return ScriptedEngine::WriteBytes(data, count);
  }
};

TEST(FastCgiRequest, ABodyReadAsItArrivesGoesAtItsAnnouncedLengthThroughAFixedWindow) {
  struct Case {
    const char* name;
    size_t size;
    const char* announced;  // nullptr: no CONTENT_LENGTH
    const char* error;      // part of the failure, or "" for none
    bool sent;              // the request went out, so a failure ends the connection
  };
  // 3 << 20 is 3,145,728 bytes, many windows' worth. A body shorter than announced fails only
  // after the request has gone out. A missing length, or one that is no plain count ('1e3' is not
  // read as 1,000), refuses the request before anything is sent, and the engine stays reusable.
  const Case cases[] = {
      {"whole, many windows", 3 << 20, "3145728", "", true},
      {"shorter than announced", 1000, "2000", "ended before its announced length", true},
      {"no length announced", 10, nullptr, "length is not known", false},
      {"a length that is no count", 10, "1e3", "length is not known", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowWatchingEngine engine;
    ArrivingBody arriving(c.size);
    engine.body = &arriving;
    std::istream body(&arriving);
    TALStringsA variables{{"REQUEST_METHOD", "POST"}};
    if (c.announced) variables.Set("CONTENT_LENGTH", c.announced);
    engine.replies.push_back(Record(fastcgi::kStdout, kPage) + EndRequest());
    const Outcome outcome = RunRequest(engine, variables, &body);
    if (*c.error == '\0') {
      EXPECT_EQ(outcome.error, "");
      std::string stdin_bytes;
      for (const auto& [type, content] : ParseRequest(engine.sent))
        if (type == fastcgi::kStdin) stdin_bytes += content;
      ASSERT_EQ(stdin_bytes.size(), c.size);
      // Samples one byte in every 4,093 against ArrivingBody's pattern instead of comparing all 3
      // MiB.
      for (size_t i = 0; i < stdin_bytes.size(); i += 4093)
        ASSERT_EQ(stdin_bytes[i], static_cast<char>('a' + i % 26)) << "at " << i;
      EXPECT_LE(engine.most_ahead, 300u * 1024) << "the body was read far ahead of the socket";
    } else {
      EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
      // A failure after the request went out must end the connection's reuse; a refusal before
      // sending must not.
      EXPECT_EQ(engine.reusable(), !c.sent);
      EXPECT_EQ(engine.sent.empty(), !c.sent);
    }
  }
}

TEST(FastCgiReply, SameResultWhateverThePiecesOfTheReply) {
  // Padding, an unknown record type, a data record and several output records.
  const std::string reply = Record(fastcgi::kStdout, "Content-Type: te", 3) +
                            Record(fastcgi::kUnknownType, std::string(8, '\x09')) +
                            Record(fastcgi::kData, "ignored", 1) + Record(fastcgi::kStdout, "", 0) +
                            Record(fastcgi::kStdout, "xt/plain\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n\r\n", 5) +
                            Record(fastcgi::kStdout, std::string(70000 / 2, 'x')) +
                            Record(fastcgi::kStdout, std::string(70000 / 2, 'y'), 255) + EndRequest();
  // Cuts the reply into pieces of the given size; the last one may be shorter.
  auto split = [&](size_t piece) {
    std::deque<std::string> pieces;
    for (size_t i = 0; i < reply.size(); i += piece) pieces.push_back(reply.substr(i, piece));
    return pieces;
  };
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
  };
  // Pieces of 1 and 7 bytes cut through record headers; 8 bytes matches the header size; 8,191
  // bytes cuts through the large records.
  const Case cases[] = {{"all at once", {reply}},
                        {"byte by byte", split(1)},
                        {"7-byte pieces", split(7)},
                        {"8-byte pieces", split(8)},
                        {"odd pieces", split(8191)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    engine.replies = c.pieces;
    auto outcome = RunRequest(engine);
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.header.ContentType(), "text/plain");
    EXPECT_EQ(outcome.header.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(outcome.body, std::string(35000, 'x') + std::string(35000, 'y'));
    // The header callback runs once, although the header came in over several records.
    EXPECT_EQ(outcome.events, 1);
    EXPECT_TRUE(engine.reusable());
  }
}

TEST(FastCgiReply, FailuresAndTheirMessages) {
  const std::string failed = PhpMessageText(PhpMessage::kRequestFailed);
  // Lost is expected when the channel closes with no record begun; any other fault gives failed.
  const std::string lost = PhpMessageText(PhpMessage::kConnectionLost);
  // The body goes on as it arrives: a failure found after the header has ended still fails the
  // request, after the part of the body that came.
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
    bool after_header;
  };
  // Closing after 20 bytes leaves 8 header bytes and 12 bytes of content, before the blank line,
  // so no header is delivered. Closing inside the body ends 3 bytes short, so only part of the
  // body arrives.
  const Case cases[] = {
      {"no header separator", Record(fastcgi::kStdout, "Content-Type: text/html\r\nbody") + EndRequest(), failed,
       false},
      {"protocol status 1", Record(fastcgi::kStdout, kPage) + EndRequest(1), failed, true},
      {"protocol status 3", Record(fastcgi::kStdout, kPage) + EndRequest(3), failed, true},
      {"short end request", Record(fastcgi::kStdout, kPage) + Record(fastcgi::kEndRequest, "\0\0\0", 0), failed, true},
      {"record version 2", std::string("\x02\x06\x00\x01\x00\x01\x00\x00x", 9) + EndRequest(), failed, false},
      {"closed between records", Record(fastcgi::kStdout, kPage), lost, true},
      {"closed inside a record", Record(fastcgi::kStdout, kPage).substr(0, 20), failed, false},
      {"closed inside a header", Record(fastcgi::kStdout, kPage).substr(0, 5), failed, false},
      {"closed inside the body", Record(fastcgi::kStdout, kPage).substr(0, kPage.size() + 8 - 3), failed, true},
      {"nothing at all", "", lost, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    if (!c.reply.empty()) engine.replies.push_back(c.reply);
    auto outcome = RunRequest(engine);
    EXPECT_EQ(outcome.error, c.error);
    // The header callback runs only when a whole header block was read.
    EXPECT_EQ(outcome.events, c.after_header ? 1 : 0);
    // Whatever part of the body arrived must be a prefix of the full body, and it may be empty.
    if (c.after_header)
      EXPECT_EQ(std::string("<p>body</p>").rfind(outcome.body, 0), 0u) << outcome.body;
    else
      EXPECT_EQ(outcome.body, "");
  }
}

TEST(FastCgiReply, TheBodyGoesOnAsItArrivesAndAReaderThatLeavesEndsTheRequest) {
  // A stream that takes `room` bytes, then refuses like a reader that has gone.
  class LimitedBuffer final : public std::streambuf {
   public:
    explicit LimitedBuffer(size_t room) : room_(room) {}
    std::string taken;

   protected:
    // A write that would go past room is refused whole, returning 0, which the stream treats as a
    // failure; a write is never taken in part.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
      if (taken.size() + static_cast<size_t>(count) > room_) return 0;
      taken.append(data, static_cast<size_t>(count));
      return count;
    }

   private:
    size_t room_;
  };
  const std::string body(200000, 'b');
  std::string reply = Record(fastcgi::kStdout, "Content-Type: text/plain\r\n\r\n");
  // Four output records of 50,000 bytes follow the header record. With room for 120,000 the first
  // two fit (100,000 bytes) and the third would make 150,000, so the body taken stops at a record
  // boundary.
  for (size_t at = 0; at < body.size(); at += 50000) reply += Record(fastcgi::kStdout, body.substr(at, 50000));
  reply += EndRequest();
  // 1 << 30 has room for the whole body; 120,000 runs out partway through it.
  for (const size_t room : {size_t{1} << 30, size_t{120000}}) {
    SCOPED_TRACE(room);
    ScriptedEngine engine;
    engine.replies = {reply};
    LimitedBuffer buffer(room);
    std::ostream out(&buffer);
    TALHTTPResponseHeader header;
    TALStringsA variables;
    int events = 0;
    std::string error;
    try {
      engine.Execute(
          variables, nullptr, out, header,
          [&](TALPhpRunnerEngine&, TALHTTPResponseHeader& seen, void*) {
            ++events;
            EXPECT_EQ(seen.ContentType(), "text/plain");
            EXPECT_TRUE(buffer.taken.empty());  // the header comes before any body byte
          },
          nullptr);
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(events, 1);
    if (room > body.size()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(buffer.taken, body);
      EXPECT_TRUE(engine.reusable());
    } else {
      EXPECT_NE(error, "");
      // The pieces that fitted, in order, and nothing after the first refused one.
      EXPECT_EQ(body.rfind(buffer.taken, 0), 0u);
      EXPECT_GT(buffer.taken.size(), 0u);
      EXPECT_LE(buffer.taken.size(), room);
      EXPECT_FALSE(engine.reusable());  // the process behind it is ended, not lent again
    }
  }
}

TEST(FastCgiReply, AHeaderBlockWithoutEndIsRefusedOnceTooLong) {
  ScriptedEngine engine;
  std::string reply;
  // Eight records of just over 50,000 bytes each: about 400,000 bytes of header lines and no blank
  // line. The request must fail with no header delivered, and the connection must not be reused.
  for (int i = 0; i < 8; ++i) reply += Record(fastcgi::kStdout, "X-Long: " + std::string(50000, 'h') + "\r\n");
  engine.replies = {reply + EndRequest()};
  auto outcome = RunRequest(engine);
  EXPECT_EQ(outcome.error, PhpMessageText(PhpMessage::kRequestFailed));
  EXPECT_EQ(outcome.events, 0);
  EXPECT_FALSE(engine.reusable());
}

TEST(FastCgiReply, StandardErrorIsReportedAndThePageStillReturned) {
  ScriptedEngine engine;
  // Error output before and after the page must be joined in order and given to the handler, kept
  // apart from the body.
  engine.replies.push_back(Record(fastcgi::kStderr, "PHP Warning:  x") + Record(fastcgi::kStdout, kPage) +
                           Record(fastcgi::kStderr, " in y") + EndRequest());
  auto outcome = RunRequest(engine);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.body, "<p>body</p>");
  EXPECT_EQ(outcome.error_output, "PHP Warning:  x in y");
}

TEST(FastCgiReply, HeaderOnlyAnswersAndAnswersWithoutHeader) {
  struct Case {
    const char* name;
    std::string output;
    std::string header_value, body;
  };
  // A blank line at the very start means there are no header lines; all that follows it, later
  // blank lines included, is body. In every case the header callback runs once.
  const Case cases[] = {
      {"one header line and the blank line", "X-Only: yes\r\n\r\n", "yes", ""},
      {"starts with the blank line", "\r\nplain body\r\n\r\nmore", "", "plain body\r\n\r\nmore"},
      {"only the blank line", "\r\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    engine.replies.push_back(Record(fastcgi::kStdout, c.output) + EndRequest());
    auto outcome = RunRequest(engine);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.header.Value("x-only"), c.header_value);
    EXPECT_EQ(outcome.body, c.body);
    EXPECT_EQ(outcome.events, 1);
  }
}

TEST(FastCgiReply, WaitsBetweenRecordsButGivesUpInsideARecordAfterTheTimeout) {
  ScriptedEngine between;
  // With close_when_empty false an empty channel acts as a silent peer: reads time out instead of
  // ending.
  between.close_when_empty = false;
  between.set_timeout(std::chrono::milliseconds(1));
  // Reads time out after 1 ms and the whole request gets 50 ms; between records the 1 ms limit
  // must not end the wait.
  between.set_request_timeout(std::chrono::milliseconds(50));
  between.replies.push_back(Record(fastcgi::kStdout, kPage));
  auto outcome = RunRequest(between);
  // Between records only the whole request's limit ends the wait.
  EXPECT_EQ(outcome.error, PhpMessageText(PhpMessage::kRequestFailed));
  EXPECT_FALSE(between.reusable());

  ScriptedEngine inside;
  inside.close_when_empty = false;
  inside.set_timeout(std::chrono::milliseconds(1));
  // 12 bytes are the 8-byte record header and 4 bytes of content, so the reader is stuck inside a
  // record. No request timeout is set here, and the 1 ms read timeout must end it.
  inside.replies.push_back(Record(fastcgi::kStdout, kPage).substr(0, 12));
  EXPECT_EQ(RunRequest(inside).error, PhpMessageText(PhpMessage::kRequestFailed));
}

TEST(FastCgiReply, AnswerBeforeTheWholeRequestWasSentEndsTheConnectionsReuse) {
  ScriptedEngine engine;
  // The channel takes only 100 bytes, too few for the params and the 50,000-byte body, but the
  // answer is already waiting. The answer must still be read and returned, and the connection is
  // not lent again.
  engine.write_limit = 100;
  engine.replies.push_back(Record(fastcgi::kStdout, kPage) + EndRequest());
  std::istringstream body(std::string(50000, 'b'));
  auto outcome = RunRequest(engine, {{"REQUEST_METHOD", "POST"}}, &body);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.body, "<p>body</p>");
  EXPECT_FALSE(engine.reusable());
}

TEST(FastCgiReply, BytesAfterTheEndRequestEndTheConnectionsReuse) {
  ScriptedEngine engine;
  // The answer is still returned, but bytes after the end record rule out reuse.
  engine.replies.push_back(Record(fastcgi::kStdout, kPage) + EndRequest() + Record(fastcgi::kStdout, "late"));
  EXPECT_EQ(RunRequest(engine).error, "");
  EXPECT_FALSE(engine.reusable());
}

TEST(ResponseHeader, StatusReasonAndFields) {
  struct Case {
    std::string raw;
    std::optional<int> status;
    std::string reason, content_type;
  };
  // Status takes a three-digit code and an optional reason. The name may be in any case and needs
  // no blank after the colon, and a bare LF also ends a line. A word or a four-digit code gives no
  // status. The raw text comes back exactly as it was set.
  const Case cases[] = {
      {"Status: 404 Not Found\r\nContent-type: text/html; charset=UTF-8", 404, "Not Found", "text/html; charset=UTF-8"},
      {"status:302\r\nLocation: /x", 302, "", ""},
      {"X-Powered-By: PHP\nContent-Type: image/png", std::nullopt, "", "image/png"},
      {"Status: abc", std::nullopt, "", ""},
      {"Status: 2000 Odd", std::nullopt, "", ""},
      {"", std::nullopt, "", ""},
      {"no colon line\r\nContent-Type: a/b", std::nullopt, "", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    TALHTTPResponseHeader header;
    header.SetRawHeaderText(c.raw);
    EXPECT_EQ(header.StatusCode(), c.status);
    EXPECT_EQ(header.ReasonPhrase(), c.reason);
    EXPECT_EQ(header.ContentType(), c.content_type);
    EXPECT_EQ(header.RawHeaderText(), c.raw);
  }
  TALHTTPResponseHeader header;
  // A line that starts with a blank continues the line before it, joined with one space ('one
  // two'). Lines with the same name stay separate fields and are found in any case.
  header.SetRawHeaderText("Set-Cookie: a=1\r\nX-Long: one\r\n two\r\nSET-COOKIE: b=2\r\n\x06 : blank name\r\n more");
  EXPECT_EQ(header.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(header.Value("x-long"), "one two");
  EXPECT_EQ(header.fields().size(), 3u) << "a line with a blank name, and what continues it, name no field";
}

TEST(Conveniences, PostUrlEncodedBuildsTheFormBody) {
  ScriptedEngine engine;
  engine.replies.push_back(Record(fastcgi::kStdout, kPage) + EndRequest());
  TALStringsA variables{{"REQUEST_METHOD", "GET"}};
  // A space becomes '+' and '&' becomes %26; ä goes as its two UTF-8 bytes C3 A4, each
  // percent-encoded.
  TALStringsA post{{"a b", "1&2"}, {"name", "ä"}};
  EXPECT_EQ(engine.ExecutePostUrlEncoded(variables, post, true), "<p>body</p>");
  // The GET method must be replaced by POST.
  EXPECT_EQ(variables.Value("REQUEST_METHOD"), "POST");
  EXPECT_EQ(variables.Value("CONTENT_TYPE"), "application/x-www-form-urlencoded");
  std::string stdin_bytes;
  for (const auto& [type, content] : ParseRequest(engine.sent))
    if (type == fastcgi::kStdin) stdin_bytes += content;
  EXPECT_EQ(stdin_bytes, "a+b=1%262&name=%C3%A4");
  // The encoded form is 21 bytes, and CONTENT_LENGTH must be that count.
  EXPECT_EQ(variables.Value("CONTENT_LENGTH"), std::to_string(stdin_bytes.size()));
}

}  // namespace
}  // namespace kestrune
