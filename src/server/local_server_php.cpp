// PHP requests of the local web server: their CGI variables, the request body read from the
// connection, and PHP's answer passed on to the client as it comes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <istream>
#include <ostream>
#include <streambuf>

#include "base/error.h"
#include "base/log_text.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "php/cgi_variables.h"
#include "platform/os/loopback_peer_user.h"
#include "platform/os/peer_departure.h"
#include "scheme/scheme_page_lookup.h"
#include "server/local_server_module.h"

namespace kestrune {
namespace {

// Bodies larger than this are refused before PHP runs (the FastCGI side holds a body whole).
constexpr int64_t kMaxRequestBody = int64_t{1} << 30;
// PHP's output is held back up to this size, so that a short answer goes out with its length.
constexpr size_t kHeldOutput = 1 << 20;
// How often a request waiting for a PHP slot looks whether its client is still there.
constexpr std::chrono::milliseconds kAdmissionCheck{250};

std::string Slashed(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

std::string WithoutTrailingSlash(std::string folder) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

// The request body as PHP reads it, pulled from the connection.
class RequestBodyBuffer final : public std::streambuf {
 public:
  explicit RequestBodyBuffer(http::Request& request) : request_(request), buffer_(64 * 1024) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const size_t got = request_.ReadBody(buffer_);
    if (got == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  http::Request& request_;
  // On the heap: connection threads have small stacks.
  std::vector<char> buffer_;
};

// PHP's body on its way to the client. The status and headers are sent with the first piece
// that does not fit the held bytes, or at the end with the exact length.
class PhpAnswerStream final : public std::streambuf {
 public:
  explicit PhpAnswerStream(http::Response& response) : response_(response) {}

  void SetHead(int status, std::vector<http::Header> headers) {
    status_ = status;
    headers_ = std::move(headers);
    head_known_ = true;
  }
  bool HeadKnown() const { return head_known_; }
  // The client went away during the body: PHP's further output was refused.
  bool ClientGone() const { return client_gone_; }

  // Sends what is held; true when an answer went out.
  bool Finish() {
    if (!head_known_) return false;
    if (!response_.Started()) response_.Start(status_, headers_, held_.size());
    if (!held_.empty()) response_.Write(held_);
    held_.clear();
    return true;
  }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const std::string_view bytes(data, static_cast<size_t>(count));
    if (!response_.Started() && held_.size() + bytes.size() <= kHeldOutput) {
      held_.append(bytes);
      return count;
    }
    if (client_gone_) return 0;
    if (!response_.Started()) {
      response_.Start(status_, headers_, std::nullopt);
      if (!held_.empty()) client_gone_ = !response_.Write(held_);
      held_.clear();
    }
    // A refused piece fails PHP's stream, which ends the script rather than feed a closed socket.
    if (!client_gone_) client_gone_ = !response_.Write(bytes);
    return client_gone_ ? 0 : count;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    xsputn(&byte, 1);
    return c;
  }

 private:
  http::Response& response_;
  int status_ = 200;
  std::vector<http::Header> headers_;
  bool head_known_ = false;
  bool client_gone_ = false;
  std::string held_;
};

bool IsHeaderPhpMayNotSet(std::string_view name) {
  for (std::string_view framing : {"Status", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive"})
    if (EqualsIgnoreAsciiCase(name, framing)) return true;
  return false;
}

}  // namespace

TALStringsA TKvrModule::BuildCgiVariables(const http::Request& request, const LocalServerTarget& target,
                                          const std::string& query) const {
  const CgiScript script{
      .method = request.Method(),
      .document_root = WithoutTrailingSlash(Slashed(site_.publication.DataFolder())),
      .path = Slashed(target.path),
      .path_info = Slashed(target.path_info),
      .query = query,
      .request_uri = target.request_uri + (query.empty() ? "" : "?" + query),
  };
  const std::string port = std::to_string(port_);
  const CgiServer server{
      .address = request.LocalAddress(),
      .protocol = request.Protocol(),
      .software = std::string(kLocalServerPhpSoftware),
      .port = port,
      .name = "localhost",
      .remote_address = request.RemoteAddress(),
      .host = "localhost:" + port,
  };
  return kestrune::BuildCgiVariables(script, request.Headers(), server);
}

void TKvrModule::ServePhpRequest(http::Request& request, http::Response& response, const LocalServerTarget& target,
                                 const std::string& query, int preset_status) {
  if ((site_.terminating && site_.terminating()) || site_.publication.Closing()) {
    AnswerPlain(response, 503, "Service Unavailable");
    return;
  }
  bool other_user = false;
  if (!AdmitPhp(request, other_user)) {
    site_.publication.WriteDebugLog("Local server client went away before PHP ran " +
                                    EscapeControlCharacters(target.request_uri));
    return;
  }
  ScopeExit release_slots([this, other_user] {
    php_runs_.release();
    if (other_user) other_users_php_runs_.release();
  });
  try {
    RunPhp(request, response, target, query, preset_status);
  } catch (const std::exception& failure) {
    site_.publication.WriteDebugLog(std::string("Local server request failed: ") + failure.what());
  }
}

bool TKvrModule::AdmitPhp(http::Request& request, bool& other_user) {
  // Where the kernel does not say whose client it is, it is served as the user's own.
  const std::optional<uid_t> user =
      os::LoopbackPeerUser(request.LocalAddress(), request.LocalPort(), request.RemoteAddress(), request.RemotePort());
  other_user = user && *user != ::geteuid();
  // A client that leaves while it waits gives its place up, so departed crowds hold no slot. Its
  // socket is looked for only when it has to wait.
  int socket = -1;
  bool looked_up = false;
  const auto gone = [&] {
    if (!looked_up) socket = request.ConnectionSocket();
    looked_up = true;
    return socket >= 0 && os::PeerHasGone(socket);
  };
  const auto take = [&gone](PhpSlots& slots) {
    if (slots.try_acquire()) return true;
    while (!slots.try_acquire_for(kAdmissionCheck))
      if (gone()) return false;
    if (!gone()) return true;
    slots.release();
    return false;
  };
  if (other_user && !take(other_users_php_runs_)) return false;
  if (take(php_runs_)) return true;
  if (other_user) other_users_php_runs_.release();
  return false;
}

void TKvrModule::RunPhp(http::Request& request, http::Response& response, const LocalServerTarget& target,
                        const std::string& query, int preset_status) {
  // A script reached through a link that leaves the data folder is not run.
  const std::string data_folder = site_.publication.DataFolder();
  std::error_code error;
  const std::filesystem::path script = std::filesystem::path(data_folder) / Slashed(target.path);
  if (std::filesystem::symlink_status(script, error).type() != std::filesystem::file_type::not_found &&
      !ResolveFileUnderRoot(data_folder, target.path, {})) {
    AnswerPlain(response, 404, "Not Found");
    return;
  }
  if (request.ContentLength() > kMaxRequestBody) {
    AnswerPlain(response, 413, "Payload Too Large");
    return;
  }

  TALStringsA variables = BuildCgiVariables(request, target, query);
  site_.php_host.SetPHPScriptFolder(WithoutTrailingSlash(Slashed(data_folder)) + "/" +
                                    Slashed(target.path).substr(0, Slashed(target.path).rfind('/') + 1));

  RequestBodyBuffer body_buffer(request);
  std::istream body(&body_buffer);
  // Without a length only a chunked body follows the header.
  bool chunked = false;
  for (const http::Header& header : request.Headers())
    if (EqualsIgnoreAsciiCase(header.name, "Transfer-Encoding")) chunked = true;
  const bool has_body = request.ContentLength() > 0 || chunked;
  PhpAnswerStream answer_buffer(response);
  std::ostream answer(&answer_buffer);
  TALHTTPResponseHeader php_header;
  const TOnReturnHeaderEvent on_header = [&](TALPhpRunnerEngine&, TALHTTPResponseHeader& header, void*) {
    const int status = header.StatusCode().value_or(preset_status);
    std::vector<http::Header> headers;
    for (const auto& [name, value] : header.fields())
      if (!IsHeaderPhpMayNotSet(name)) headers.push_back({name, value});
    if (header.ContentType().empty()) headers.push_back({"Content-Type", "text/html"});
    answer_buffer.SetHead(status, std::move(headers));
  };
  try {
    site_.php.ExecuteForCaller([&request] { return request.ConnectionSocket(); }, variables, has_body ? &body : nullptr,
                               answer, php_header, on_header);
    answer.flush();
    if (!answer_buffer.Finish()) throw Error("PHP gave no header");
  } catch (const std::exception& failure) {
    const int socket = request.ConnectionSocket();
    if (answer_buffer.ClientGone() || (socket >= 0 && os::PeerHasGone(socket))) {
      site_.publication.WriteDebugLog("Local server client went away during " +
                                      EscapeControlCharacters(target.request_uri));
      return;
    }
    site_.php_host.SetLastPHPError(failure.what());
    site_.publication.WriteDebugLog(std::string("PHP ERROR in local server request ") +
                                    EscapeControlCharacters(target.request_uri) + ": " + failure.what());
    // The detail stays in the log: the client learns only that the page failed.
    if (!response.Started()) AnswerPlain(response, 500, "Internal Server Error");
  }
}

}  // namespace kestrune
