// The one call into PHP: CGI variables and a request body in, PHP's header and body out.
// Engines (one PHP process each) and the pool that lends them implement it; the conveniences
// here wrap texts and URL-encoded form posts around it.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "php/http_response_header.h"
#include "php/server_variables.h"

namespace kestrune {

class TALPhpRunnerEngine;

// Called once per request on the calling thread, after the header is parsed and before the body
// is written, with the engine, the header and the caller's context given to Execute.
using TOnReturnHeaderEvent =
    std::function<void(TALPhpRunnerEngine& sender, TALHTTPResponseHeader& headers, void* send_headers)>;

// Finds the socket of a request's caller (-1: none known). Asked at most once a request, and only
// once PHP keeps the caller waiting: most answers come before it is worth a search.
using PhpCallerSocket = std::function<int()>;

class TALPhpRunnerEngine {
 public:
  virtual ~TALPhpRunnerEngine() = default;

  // Runs one request. `server_variables` gets CONTENT_LENGTH: the number of body bytes sent
  // ("0" without a body). A stream that can seek (held bytes, a file) is sent from its current
  // position to its end; one that cannot (a connection) is read as it goes, exactly as many bytes
  // as the CONTENT_LENGTH the caller set, and ending sooner fails the request. The body is never
  // held whole: it goes out through a fixed window as it is read.
  // On success `response_header` holds PHP's header block and `response_content` has received
  // the body, written piece by piece as PHP sends it. Every failure throws Error; one before the
  // header has ended leaves `response_content` untouched, a later one may follow part of the body.
  // A write that `response_content` refuses (its reader has gone) ends the request with Error.
  virtual void Execute(TALStringsA& server_variables, std::istream* request_content, std::ostream& response_content,
                       TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header,
                       void* send_headers) = 0;
  // As Execute, for a caller behind a connected socket that `caller_socket` finds (only polled):
  // when its peer goes before PHP has ended, the request fails at once and its script is ended.
  // An engine that cannot watch runs it as Execute.
  virtual void ExecuteForCaller(const PhpCallerSocket& caller_socket, TALStringsA& server_variables,
                                std::istream* request_content, std::ostream& response_content,
                                TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header) {
    (void)caller_socket;
    Execute(server_variables, request_content, response_content, response_header, on_return_header, nullptr);
  }
  // The next request gets a process of the pool's own size right away, an idle one or one
  // started for it, without waiting for another request to end (an engine that cannot tell
  // says no).
  virtual bool HasRoomForRequest() const { return false; }
  // Waits at most `most` for that room (an engine that cannot tell waits it all).
  virtual void WaitForRoom(std::chrono::milliseconds most) { std::this_thread::sleep_for(most); }

  // The body text of PHP's answer; the header is dropped.
  std::string Execute(TALStringsA& server_variables, std::istream* request_content);
  void Execute(TALStringsA& server_variables, std::string_view request_content, std::ostream& response_content,
               TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header,
               void* send_headers);
  std::string Execute(TALStringsA& server_variables, std::string_view request_content);

  // Posts `post_data` as application/x-www-form-urlencoded: the entries (URL-encoded first
  // when `encode_params`, in place) joined by "&"; REQUEST_METHOD becomes POST.
  void ExecutePostUrlEncoded(TALStringsA& server_variables, TALStringsA& post_data, std::ostream& response_content,
                             TALHTTPResponseHeader& response_header, bool encode_params);
  std::string ExecutePostUrlEncoded(TALStringsA& server_variables, TALStringsA& post_data, bool encode_params);
};

// Percent-encodes everything but ASCII letters, digits and "-_.~"; a blank becomes "+".
std::string UrlEncodeFormComponent(std::string_view text);

}  // namespace kestrune
