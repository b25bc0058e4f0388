// One FastCGI request and its reply.
#include "php/fastcgi_runner_engine.h"

#include <algorithm>

#include "base/error.h"
#include "php/php_messages.h"

namespace kestrune {
namespace {

constexpr size_t kReadPiece = 8192;

[[noreturn]] void Fail(PhpMessage message) { throw Error(PhpMessageText(message)); }

}  // namespace

void TALPhpFastCgiRunnerEngine::Execute(TALStringsA& server_variables, std::istream* request_content,
                                        std::ostream& response_content, TALHTTPResponseHeader& response_header,
                                        const TOnReturnHeaderEvent& on_return_header, void* send_headers) {
  // CONTENT_LENGTH is the count of bytes actually put into standard-input records: the
  // interpreter waits for exactly that many.
  std::string stdin_records;
  uint64_t body_size = 0;
  if (request_content) {
    std::string piece(fastcgi::kStdinPieceSize, '\0');
    while (*request_content) {
      request_content->read(piece.data(), static_cast<std::streamsize>(piece.size()));
      const auto got = static_cast<size_t>(request_content->gcount());
      if (got == 0) break;
      fastcgi::AppendStdinRecord(stdin_records, std::string_view(piece.data(), got));
      body_size += got;
    }
    if (request_content->bad()) throw Error("the request body could not be read");
  }
  fastcgi::AppendStdinRecord(stdin_records, {});
  server_variables.Set("CONTENT_LENGTH", std::to_string(body_size));

  std::string request = fastcgi::BeginRequestRecord();
  request += fastcgi::BuildParamRecords(server_variables);
  request += stdin_records;

  const os::Deadline deadline = os::Clock::now() + request_timeout_;
  fastcgi::ReplyReader reader;
  SendAll(request, reader, deadline);
  std::string output = ReadRecords(reader, deadline);

  if (!reader.standard_error().empty() && error_output_handler_) error_output_handler_(reader.standard_error());
  if (!reader.end_request_valid() || reader.protocol_status() != 0) Fail(PhpMessage::kRequestFailed);

  std::string_view text = output;
  std::string_view header_text;
  std::string_view body;
  if (text.substr(0, 2) == "\r\n") {
    // An answer that starts with the blank line has an empty header.
    body = text.substr(2);
  } else {
    const size_t separator = text.find("\r\n\r\n");
    if (separator == std::string_view::npos) Fail(PhpMessage::kRequestFailed);
    header_text = text.substr(0, separator);
    body = text.substr(separator + 4);
  }
  response_header.SetRawHeaderText(header_text);
  if (on_return_header) on_return_header(*this, response_header, send_headers);
  if (!body.empty()) response_content.write(body.data(), static_cast<std::streamsize>(body.size()));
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

void TALPhpFastCgiRunnerEngine::SendAll(std::string_view request, fastcgi::ReplyReader& reader, os::Deadline deadline) {
  char scratch[kReadPiece];
  while (!request.empty()) {
    size_t written;
    try {
      written = WriteBytes(request.data(), request.size());
    } catch (const Error&) {
      reusable_ = false;
      Fail(PhpMessage::kConnectionLost);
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
        return;
      }
    } else if (!ready.writable && os::Clock::now() >= deadline) {
      FailTimedOut();
    }
  }
}

std::string TALPhpFastCgiRunnerEngine::ReadRecords(fastcgi::ReplyReader& reader, os::Deadline deadline) {
  char scratch[kReadPiece];
  while (!reader.complete()) {
    const bool inside = reader.inside_record();
    const os::Deadline slice = std::min(deadline, os::Clock::now() + timeout_);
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
  return reader.standard_output();
}

}  // namespace kestrune
