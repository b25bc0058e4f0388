// One FastCGI request and its reply.
#include "php/fastcgi_runner_engine.h"

#include <algorithm>
#include <vector>

#include "base/error.h"
#include "php/php_messages.h"
#include "platform/os/socket/peer_departure.h"

namespace kestrune {
namespace {

constexpr size_t kReadPiece = 8192;

// The standard-input records of a request body held at once.
constexpr size_t kStdinWindow = 32 * 8192;
// How long PHP may keep its caller waiting before the caller's socket is looked for.
constexpr std::chrono::milliseconds kCallerLookupAfter{50};

// The longest header block PHP may send before its blank line.
constexpr size_t kMaxHeaderBlock = 256 * 1024;

[[noreturn]] void Fail(PhpMessage message) { throw Error(PhpMessageText(message)); }

}  // namespace

// PHP's standard output as it arrives: the header block is held until its blank line, then the
// body goes on to the caller's stream piece by piece, so no answer is ever held whole.
class TALPhpFastCgiRunnerEngine::OutputSplitter {
 public:
  OutputSplitter(TALPhpFastCgiRunnerEngine& engine, std::ostream& body, TALHTTPResponseHeader& header,
                 const TOnReturnHeaderEvent& on_header, void* send_headers)
      : engine_(engine), body_(body), header_(header), on_header_(on_header), send_headers_(send_headers) {}

  bool header_done() const { return header_done_; }

  void Take(std::string_view piece) {
    if (header_done_) return WriteBody(piece);
    const size_t searched = held_.size() >= 3 ? held_.size() - 3 : 0;
    held_.append(piece);
    std::string_view text = held_;
    std::string_view body;
    if (text.size() < 2) return;
    if (text.substr(0, 2) == "\r\n") {
      // An answer that starts with the blank line has an empty header.
      header_.SetRawHeaderText({});
      body = text.substr(2);
    } else {
      const size_t separator = text.find("\r\n\r\n", searched);
      if (separator == std::string_view::npos) {
        if (held_.size() > kMaxHeaderBlock) {
          engine_.set_reusable(false);
          Fail(PhpMessage::kRequestFailed);
        }
        return;
      }
      header_.SetRawHeaderText(text.substr(0, separator));
      body = text.substr(separator + 4);
    }
    header_done_ = true;
    if (on_header_) on_header_(engine_, header_, send_headers_);
    WriteBody(body);
    held_.clear();
    held_.shrink_to_fit();
  }

 private:
  void WriteBody(std::string_view piece) {
    if (piece.empty()) return;
    body_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!body_) {
      // The answer's reader went away: PHP's process is ended with the connection.
      engine_.set_reusable(false);
      throw Error("the answer's reader went away before its end");
    }
  }

  TALPhpFastCgiRunnerEngine& engine_;
  std::ostream& body_;
  TALHTTPResponseHeader& header_;
  const TOnReturnHeaderEvent& on_header_;
  void* send_headers_;
  std::string held_;
  bool header_done_ = false;
};

void TALPhpFastCgiRunnerEngine::Execute(TALStringsA& server_variables, std::istream* request_content,
                                        std::ostream& response_content, TALHTTPResponseHeader& response_header,
                                        const TOnReturnHeaderEvent& on_return_header, void* send_headers) {
  // The interpreter waits for exactly CONTENT_LENGTH bytes of standard input, so the length goes
  // out with the parameters, before the first byte of the body.
  const uint64_t body_size = request_content ? RequestBodyLength(*request_content, server_variables) : 0;
  server_variables.Set("CONTENT_LENGTH", std::to_string(body_size));

  std::string head = fastcgi::BeginRequestRecord() + fastcgi::BuildParamRecords(server_variables);
  // Without a body the end of standard input goes in the same write: one wake-up of the
  // interpreter instead of two.
  if (body_size == 0) fastcgi::AppendStdinRecord(head, {});
  const os::Deadline deadline = os::Clock::now() + request_timeout_;
  fastcgi::ReplyReader reader;
  OutputSplitter output(*this, response_content, response_header, on_return_header, send_headers);
  reader.set_standard_output_sink([&](std::string_view piece) { output.Take(piece); });
  if (SendAll(head, reader, deadline) && body_size > 0) SendBody(request_content, body_size, reader, deadline);
  ReadRecords(reader, deadline);

  if (!reader.standard_error().empty() && error_output_handler_) error_output_handler_(reader.standard_error());
  if (!reader.end_request_valid() || reader.protocol_status() != 0) Fail(PhpMessage::kRequestFailed);
  if (!output.header_done()) Fail(PhpMessage::kRequestFailed);
}

uint64_t TALPhpFastCgiRunnerEngine::RequestBodyLength(std::istream& body, const TALStringsA& server_variables) {
  // A body that can be measured (held bytes, a file) is sent whole from where it stands.
  const std::istream::pos_type start = body.tellg();
  if (start != std::istream::pos_type(-1)) {
    body.seekg(0, std::ios::end);
    const std::istream::pos_type end = body.tellg();
    body.seekg(start);
    if (end != std::istream::pos_type(-1) && body) return static_cast<uint64_t>(end - start);
    body.clear();
  }
  // One read as it arrives (a connection) is sent at the length its caller announced.
  const std::string announced = server_variables.Value("CONTENT_LENGTH");
  uint64_t length = 0;
  if (announced.empty() || announced.size() > 18) throw Error("the request body's length is not known");
  for (const char c : announced) {
    if (c < '0' || c > '9') throw Error("the request body's length is not known");
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  return length;
}

void TALPhpFastCgiRunnerEngine::SendBody(std::istream* body, uint64_t size, fastcgi::ReplyReader& reader,
                                         os::Deadline deadline) {
  // The body goes out through one window of standard-input records, refilled as the socket takes
  // it, so a body of any size costs the same memory. On the heap: connection threads have small
  // stacks.
  std::vector<char> piece(fastcgi::kStdinPieceSize);
  std::string window;
  window.reserve(kStdinWindow + fastcgi::kHeaderSize);
  uint64_t left = size;
  for (;;) {
    window.clear();
    while (left > 0 && window.size() + fastcgi::kHeaderSize + piece.size() <= kStdinWindow) {
      const auto want = static_cast<std::streamsize>(std::min<uint64_t>(left, piece.size()));
      body->read(piece.data(), want);
      const auto got = static_cast<size_t>(body->gcount());
      if (got == 0) {
        // php-cgi waits for the bytes it was promised: this connection cannot go on.
        reusable_ = false;
        throw Error(body->bad() ? "the request body could not be read"
                                : "the request body ended before its announced length");
      }
      fastcgi::AppendStdinRecord(window, std::string_view(piece.data(), got));
      left -= got;
    }
    if (left == 0) fastcgi::AppendStdinRecord(window, {});
    if (!SendAll(window, reader, deadline)) return;
    if (left == 0) return;
  }
}

void TALPhpFastCgiRunnerEngine::TakeReplyBytes(fastcgi::ReplyReader& reader, std::string_view bytes) {
  size_t used;
  try {
    used = reader.Feed(bytes);
  } catch (const FormatError&) {
    reusable_ = false;
    Fail(PhpMessage::kRequestFailed);
  }
  if (used < bytes.size()) reusable_ = false;  // bytes past the end of the answer
}

void TALPhpFastCgiRunnerEngine::FailTimedOut() {
  reusable_ = false;
  OnRequestTimedOut();
  Fail(PhpMessage::kRequestFailed);
}

void TALPhpFastCgiRunnerEngine::WaitUnlessCallerGoes(os::Deadline deadline) {
  if (!caller_looked_up_) {
    if (WaitForIo(false, std::min(deadline, os::Clock::now() + kCallerLookupAfter)).readable) return;
    caller_socket_ = *caller_ ? (*caller_)() : -1;
    caller_looked_up_ = true;
  }
  const int channel = ChannelDescriptor();
  if (caller_socket_ < 0) return;
  if (channel < 0 || os::WaitReadableWhilePeerStays(channel, caller_socket_, deadline) != os::WatchedWait::kPeerGone)
    return;
  // Nobody takes the answer: a script that runs on (or never ends) would hold its process.
  reusable_ = false;
  OnRequestTimedOut();
  throw Error("the caller went away before PHP answered");
}

bool TALPhpFastCgiRunnerEngine::SendAll(std::string_view request, fastcgi::ReplyReader& reader, os::Deadline deadline) {
  char scratch[kReadPiece];
  while (!request.empty()) {
    size_t written;
    try {
      written = WriteBytes(request.data(), request.size());
    } catch (const Error&) {
      // The interpreter may have answered and closed before it took the rest (a process at its
      // request limit, a script that ignores its input): its answer is still there to read, and
      // the request fails only when it is not whole.
      reusable_ = false;
      ReadRecords(reader, deadline);
      return false;
    }
    if (written > 0) {
      request.remove_prefix(written);
      continue;
    }
    // The channel is full: the interpreter may be answering before it reads the rest (a script
    // that prints before it looks at its input), so take its bytes while waiting for room.
    const os::IoReadiness ready = WaitForIo(true, deadline);
    if (ready.readable) {
      os::ReadResult got;
      try {
        got = ReadBytes(scratch, sizeof scratch, os::Clock::now());
      } catch (const Error&) {
        got.status = os::ReadStatus::kClosed;
      }
      if (got.status == os::ReadStatus::kClosed) {
        reusable_ = false;
        Fail(PhpMessage::kConnectionLost);
      }
      TakeReplyBytes(reader, std::string_view(scratch, got.count));
      if (reader.complete()) {
        // Answered without reading all of its input: this connection is out of step now.
        reusable_ = false;
        return false;
      }
    } else if (!ready.writable && os::Clock::now() >= deadline) {
      FailTimedOut();
    }
  }
  return true;
}

void TALPhpFastCgiRunnerEngine::ReadRecords(fastcgi::ReplyReader& reader, os::Deadline deadline) {
  char scratch[kReadPiece];
  while (!reader.complete()) {
    const bool inside = reader.inside_record();
    const os::Deadline slice = std::min(deadline, os::Clock::now() + timeout_);
    if (caller_) WaitUnlessCallerGoes(slice);
    os::ReadResult got;
    try {
      got = ReadBytes(scratch, sizeof scratch, slice);
    } catch (const Error&) {
      reusable_ = false;
      if (inside) Fail(PhpMessage::kRequestFailed);
      Fail(PhpMessage::kConnectionLost);
    }
    switch (got.status) {
      case os::ReadStatus::kData:
        TakeReplyBytes(reader, std::string_view(scratch, got.count));
        break;
      case os::ReadStatus::kClosed:
        reusable_ = false;
        Fail(inside ? PhpMessage::kRequestFailed : PhpMessage::kConnectionLost);
      case os::ReadStatus::kTimedOut:
        if (os::Clock::now() >= deadline) FailTimedOut();
        // A record begun but not continued within the time-out is given up; between records
        // the wait goes on until the request's own limit.
        if (inside) {
          reusable_ = false;
          Fail(PhpMessage::kRequestFailed);
        }
        break;
    }
  }
}

}  // namespace kestrune
