// The FastCGI exchange of one request over a byte channel that a subclass supplies: send the
// parameters, then the body through a fixed window as it is read, taking any early reply bytes
// meanwhile, read the records to the end of the request, split PHP's output into header and body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "php/fastcgi_record.h"
#include "php/php_runner_engine.h"
#include "platform/os/socket/unix_socket.h"

namespace kestrune {

// Receives PHP's standard-error text of a request that still produced a page.
using PhpErrorOutputHandler = std::function<void(const std::string& text)>;

class TALPhpFastCgiRunnerEngine : public TALPhpRunnerEngine {
 public:
  using TALPhpRunnerEngine::Execute;

  void Execute(TALStringsA& server_variables, std::istream* request_content, std::ostream& response_content,
               TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header,
               void* send_headers) override;

  // The longest wait for the next bytes inside a record, and the slice in which waits between
  // records are made.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // The longest a whole request may take; then the process is ended and the request fails.
  void set_request_timeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }
  std::chrono::milliseconds request_timeout() const { return request_timeout_; }
  void set_error_output_handler(PhpErrorOutputHandler handler) { error_output_handler_ = std::move(handler); }
  // The caller the next requests are run for (null: none): while PHP's reply is awaited, a peer
  // of its socket that goes ends the request and its process. Must outlive those requests.
  void set_caller(const PhpCallerSocket* caller) {
    caller_ = caller;
    caller_socket_ = -1;
    caller_looked_up_ = false;
  }

  // False once the connection can no longer carry another request (the interpreter answered
  // before the whole request was sent, or sent bytes past the end of its answer).
  bool reusable() const { return reusable_; }

 protected:
  // The transport. WriteBytes sends what the channel takes now (0 when it is full) and throws
  // Error when the peer is gone; ReadBytes waits until `deadline` for bytes; WaitForIo waits
  // until the channel can be read (or written, when asked).
  virtual size_t WriteBytes(const char* data, size_t count) = 0;
  virtual os::ReadResult ReadBytes(char* buffer, size_t capacity, os::Deadline deadline) = 0;
  virtual os::IoReadiness WaitForIo(bool want_write, os::Deadline deadline) = 0;
  // The whole request took longer than request_timeout(), or its caller went away: end the
  // process behind the channel.
  virtual void OnRequestTimedOut() {}
  // The channel's descriptor, to wait on beside the caller's socket; -1 when it has none.
  virtual int ChannelDescriptor() const { return -1; }
  void set_reusable(bool reusable) { reusable_ = reusable; }

  // Sends `request` completely, feeding any reply bytes that arrive meanwhile to `reader`; false
  // when the interpreter ended its answer before it had taken all of it.
  bool SendAll(std::string_view request, fastcgi::ReplyReader& reader, os::Deadline deadline);
  // Sends `size` bytes of `body` as standard-input records and the empty record after them.
  void SendBody(std::istream* body, uint64_t size, fastcgi::ReplyReader& reader, os::Deadline deadline);
  // Reads records until the end-request record.
  void ReadRecords(fastcgi::ReplyReader& reader, os::Deadline deadline);

 private:
  class OutputSplitter;
  static uint64_t RequestBodyLength(std::istream& body, const TALStringsA& server_variables);
  void TakeReplyBytes(fastcgi::ReplyReader& reader, std::string_view bytes);
  [[noreturn]] void FailTimedOut();
  // Waits for the channel until `deadline`; fails the request when the caller goes first.
  void WaitUnlessCallerGoes(os::Deadline deadline);

  std::chrono::milliseconds timeout_{10000};
  std::chrono::milliseconds request_timeout_{300000};
  PhpErrorOutputHandler error_output_handler_;
  bool reusable_ = true;
  const PhpCallerSocket* caller_ = nullptr;
  int caller_socket_ = -1;
  bool caller_looked_up_ = false;
};

// The default of the per-request limit, and the setting that overrides it (in seconds).
inline constexpr std::chrono::seconds kDefaultPhpRequestTimeout{300};
inline constexpr char kPhpRequestTimeoutSetting[] = "phprequesttimeout";

}  // namespace kestrune
