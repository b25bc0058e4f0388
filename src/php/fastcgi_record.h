// FastCGI 1.0 records as this client writes them (begin request, parameters, standard input,
// the readiness probe) and a reader that takes the interpreter's reply in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "php/server_variables.h"

namespace kestrune::fastcgi {

enum RecordType : uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMaxContentLength = 65535;
// A standard-input piece and its header fill exactly 8,192 bytes.
inline constexpr size_t kStdinPieceSize = 8184;
// The most standard-error text kept of one request.
inline constexpr size_t kMaxStandardError = 1024 * 1024;

// Begin request: role responder, keep the connection open.
std::string BeginRequestRecord();

// Appends one record of `type` holding `content` (at most 65,535 bytes), without padding.
void AppendRecord(std::string& out, uint8_t type, uint16_t request_id, std::string_view content);

// The encoded size of one name-value pair (length fields included).
size_t NameValuePairSize(std::string_view name, std::string_view value);
// Appends one parameters record for the pair. A pair larger than one record can carry is
// refused with Error: the interpreter does not join pairs split over records.
void AppendParamRecord(std::string& out, std::string_view name, std::string_view value);
// The parameters records of every variable with a value, in list order, then the empty one.
std::string BuildParamRecords(const TALStringsA& variables);
// Appends `piece` as one standard-input record (at most kStdinPieceSize bytes).
void AppendStdinRecord(std::string& out, std::string_view piece);

// A management request asking for FCGI_MPXS_CONNS; answered with a get-values-result record
// once the interpreter serves its socket.
std::string ReadinessProbeRecord();

// Takes reply bytes as they arrive, in pieces that may end anywhere, and collects standard
// output and standard error until the end-request record. Every length is taken from the
// record header and checked against what has arrived before the content is used.
class ReplyReader {
 public:
  // Consumes bytes up to the end of the end-request record (or of the first get-values
  // result when `stop_at_values_result`); returns how many bytes were used. Throws
  // FormatError on a record whose version is not 1.
  size_t Feed(std::string_view bytes);

  void set_stop_at_values_result(bool stop) { stop_at_values_result_ = stop; }
  // Standard output goes to `sink` piece by piece as it arrives instead of being collected.
  void set_standard_output_sink(std::function<void(std::string_view)> sink) { stdout_sink_ = std::move(sink); }
  bool complete() const { return state_ == State::kDone; }
  // True while part of a record (header, content or padding) has arrived but not all of it.
  bool inside_record() const { return state_ != State::kDone && (state_ != State::kHeader || header_fill_ > 0); }

  const std::string& standard_output() const { return stdout_; }
  // At most kMaxStandardError bytes are kept; the rest is dropped.
  const std::string& standard_error() const { return stderr_; }
  bool saw_values_result() const { return saw_values_result_; }
  // From the end-request record; protocol status 0 means the request is complete.
  bool end_request_valid() const { return end_request_valid_; }
  uint32_t application_status() const { return app_status_; }
  uint8_t protocol_status() const { return protocol_status_; }
  size_t skipped_records() const { return skipped_records_; }

 private:
  enum class State { kHeader, kContent, kPadding, kDone };
  void StartRecord();
  void FinishRecord();

  State state_ = State::kHeader;
  uint8_t header_[kHeaderSize] = {};
  size_t header_fill_ = 0;
  uint8_t type_ = 0;
  size_t content_left_ = 0;
  size_t padding_left_ = 0;
  std::string content_;  // content of the current end-request or values-result record
  std::string stdout_;
  std::string stderr_;
  std::function<void(std::string_view)> stdout_sink_;
  bool stop_at_values_result_ = false;
  bool saw_values_result_ = false;
  bool end_request_valid_ = false;
  uint32_t app_status_ = 0;
  uint8_t protocol_status_ = 0;
  size_t skipped_records_ = 0;
};

}  // namespace kestrune::fastcgi
