// Writing FastCGI requests and reading replies with an explicit state machine.
#include "php/fastcgi_record.h"

#include <algorithm>

#include "base/byte_reader.h"
#include "base/error.h"

namespace kestrune::fastcgi {
namespace {

// Encodes a name or value length: one byte below 128, otherwise four big-endian bytes with the top
// bit set. For example, 300 gives 80 00 01 2C.
void AppendLengthField(std::string& out, size_t length) {
  if (length < 128) {
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(static_cast<char>(0x80 | ((length >> 24) & 0x7F)));
    out.push_back(static_cast<char>((length >> 16) & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
  }
}

// Must match AppendLengthField, because NameValuePairSize uses it to check a pair against the
// record limit before anything is encoded.
size_t LengthFieldSize(size_t length) { return length < 128 ? 1 : 4; }

}  // namespace

std::string BeginRequestRecord() {
  // Version 1, begin request, request id 1, content length 8, no padding. The content is role 1,
  // flags 1, then five zero bytes.
  static constexpr char kBytes[] = {1, kBeginRequest, 0, 1, 0, 8, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0};
  return std::string(kBytes, sizeof kBytes);
}

void AppendRecord(std::string& out, uint8_t type, uint16_t request_id, std::string_view content) {
  // Checked first because the header's length field holds only 16 bits.
  if (content.size() > kMaxContentLength) throw Error("FastCGI record content over 65,535 bytes");
  // Padding and reserved bytes are zero: the content is not rounded to a multiple of eight.
  const char header[kHeaderSize] = {1,
                                    static_cast<char>(type),
                                    static_cast<char>(request_id >> 8),
                                    static_cast<char>(request_id & 0xFF),
                                    static_cast<char>(content.size() >> 8),
                                    static_cast<char>(content.size() & 0xFF),
                                    0,
                                    0};
  out.append(header, kHeaderSize);
  out.append(content);
}

size_t NameValuePairSize(std::string_view name, std::string_view value) {
  return LengthFieldSize(name.size()) + LengthFieldSize(value.size()) + name.size() + value.size();
}

void AppendParamRecord(std::string& out, std::string_view name, std::string_view value) {
  const size_t size = NameValuePairSize(name, value);
  // The whole encoded pair is checked. For example, a 10-byte name with a 65,530-byte value needs
  // 1 + 4 + 10 + 65,530 = 65,545 bytes and is refused. The message quotes at most 64 bytes of the
  // name.
  if (size > kMaxContentLength)
    throw Error("PHP request refused: the CGI variable " + std::string(name.substr(0, 64)) + " is " +
                std::to_string(size) + " bytes long, more than a FastCGI record can carry (65,535)");
  std::string content;
  content.reserve(size);
  AppendLengthField(content, name.size());
  AppendLengthField(content, value.size());
  content.append(name);
  content.append(value);
  // Request id 1, the same as in the begin-request record.
  AppendRecord(out, kParams, 1, content);
}

std::string BuildParamRecords(const TALStringsA& variables) {
  std::string out;
  for (const auto& [name, value] : variables.entries())
    if (!value.empty()) AppendParamRecord(out, name, value);
  // The empty parameters record ends the parameters stream.
  AppendRecord(out, kParams, 1, {});
  return out;
}

void AppendStdinRecord(std::string& out, std::string_view piece) { AppendRecord(out, kStdin, 1, piece); }

std::string ReadinessProbeRecord() {
  std::string content;
  // 15 is the length of "FCGI_MPXS_CONNS"; a value length of 0 asks for its value.
  AppendLengthField(content, 15);
  AppendLengthField(content, 0);
  content.append("FCGI_MPXS_CONNS");
  std::string out;
  // Management records use request id 0.
  AppendRecord(out, kGetValues, 0, content);
  return out;
}

size_t ReplyReader::Feed(std::string_view bytes) {
  size_t used = 0;
  // Stops at kDone, so bytes after the final record are left unused; the return value tells the
  // caller where they begin.
  while (used < bytes.size() && state_ != State::kDone) {
    std::string_view rest = bytes.substr(used);
    switch (state_) {
      case State::kHeader: {
        // A header may arrive split across calls; header_fill_ counts what header_ already holds.
        size_t take = std::min(kHeaderSize - header_fill_, rest.size());
        std::copy_n(rest.data(), take, header_ + header_fill_);
        header_fill_ += take;
        used += take;
        if (header_fill_ == kHeaderSize) StartRecord();
        break;
      }
      case State::kContent: {
        size_t take = std::min(content_left_, rest.size());
        std::string_view piece = rest.substr(0, take);
        if (type_ == kStdout) {
          if (stdout_sink_)
            stdout_sink_(piece);
          else
            stdout_.append(piece);
        } else if (type_ == kStderr) {
          // Keeps only what still fits under the limit; the inner min stops the subtraction from
          // underflowing once the limit is reached. For example, with 1,048,570 bytes kept, a
          // 20-byte piece adds 6.
          stderr_.append(piece.substr(0, kMaxStandardError - std::min(kMaxStandardError, stderr_.size())));
        } else if (type_ == kEndRequest || type_ == kGetValuesResult)
          content_.append(piece);
        content_left_ -= take;
        used += take;
        // The record is finished only after its padding, or at once when there is none.
        if (content_left_ == 0) state_ = padding_left_ > 0 ? State::kPadding : State::kHeader;
        if (state_ == State::kHeader) FinishRecord();
        break;
      }
      case State::kPadding: {
        size_t take = std::min(padding_left_, rest.size());
        padding_left_ -= take;
        used += take;
        if (padding_left_ == 0) {
          state_ = State::kHeader;
          FinishRecord();
        }
        break;
      }
      case State::kDone:
        break;
    }
  }
  return used;
}

void ReplyReader::StartRecord() {
  ByteReader header(header_, kHeaderSize);
  const uint8_t version = header.ReadU8();
  if (version != 1) throw FormatError("FastCGI record of version " + std::to_string(version) + " (expected 1)");
  type_ = header.ReadU8();
  header.Skip(2);  // request id: one request per connection at a time, not checked
  const uint8_t length_high = header.ReadU8();
  const uint8_t length_low = header.ReadU8();
  // Content length is big-endian: high byte 0x01 and low byte 0x2C give 300.
  content_left_ = (size_t{length_high} << 8) | length_low;
  padding_left_ = header.ReadU8();
  header_fill_ = 0;
  // Cleared per record so that an end-request record parses only its own bytes.
  content_.clear();
  state_ = State::kContent;
  // An empty record is settled here, because the content state runs only when more bytes arrive.
  // Without this, an empty end-request record ending a piece would wait for input that never
  // comes.
  if (content_left_ == 0) {
    state_ = padding_left_ > 0 ? State::kPadding : State::kHeader;
    if (state_ == State::kHeader) FinishRecord();
  }
}

void ReplyReader::FinishRecord() {
  switch (type_) {
    case kStdout:
    case kStderr:
      break;
    case kEndRequest: {
      ByteReader content(content_);
      // Content shorter than five bytes leaves end_request_valid_ false, but the reply still ends.
      if (content.CanRead(5)) {
        uint32_t status = 0;
        // The application status is read big-endian, one byte at a time.
        for (int i = 0; i < 4; ++i) status = (status << 8) | content.ReadU8();
        app_status_ = status;
        protocol_status_ = content.ReadU8();
        end_request_valid_ = true;
      }
      state_ = State::kDone;
      break;
    }
    case kGetValuesResult:
      // Recorded even when reading goes on, so a caller can test for readiness without stopping at
      // it.
      saw_values_result_ = true;
      if (stop_at_values_result_) state_ = State::kDone;
      break;
    default:
      // Records this client never asked for (data, unknown-type answers, anything newer) are
      // passed over whole so the reading never stalls on them.
      ++skipped_records_;
      break;
  }
}

}  // namespace kestrune::fastcgi
