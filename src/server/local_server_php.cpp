// PHP requests of the local web server: their CGI variables, the request body read from the
// connection, and PHP's answer passed on to the client as it comes.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>

#include "base/error.h"
#include "base/log_text.h"
#include "base/pull_streambuf.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "php/cgi_variables.h"
#include "php/scheme_php_runner.h"
#include "platform/os/files/temp_files.h"
#include "platform/os/socket/peer_departure.h"
#include "scheme/scheme_page_lookup.h"
#include "server/local_server_module.h"

namespace kestrune {
namespace {

// A chunked body has no length to hand PHP before its first byte: it is taken into a temporary
// file first, up to PHP's own limit, or this much where PHP sets none.
constexpr uint64_t kMaxSpooledBody = uint64_t{1} << 30;
// PHP's output is held back up to this size, so that a short answer goes out with its length.
constexpr size_t kHeldOutput = 1 << 20;
// How often a request waiting for a PHP slot looks whether its client is still there.
constexpr std::chrono::milliseconds kAdmissionCheck{250};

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

// Takes a chunked body into an unnamed temporary file, sent from there with its length. Nullopt
// when the body passes `limit`: the rest is left unread.
std::optional<std::fstream> SpoolChunkedBody(http::Request& request, uint64_t limit) {
  const std::string path = os::CreateTempFileName(std::filesystem::temp_directory_path().string(), "kvr", 0);
  std::fstream spool(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!spool) throw Error("the request body could not be kept in a temporary file");
  std::vector<char> buffer(64 * 1024);
  uint64_t taken = 0;
  for (;;) {
    const size_t got = request.ReadBody(buffer);
    if (got == 0) break;
    taken += got;
    if (taken > limit) return std::nullopt;
    spool.write(buffer.data(), static_cast<std::streamsize>(got));
    if (!spool) throw Error("the request body could not be kept in a temporary file");
  }
  spool.seekg(0);
  return spool;
}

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
      .document_root = CgiDocumentRoot(WithForwardSlashes(site_.publication.DataFolder())),
      .path = WithForwardSlashes(target.path),
      .path_info = WithForwardSlashes(target.path_info),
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
  ScopeExit leave_gate([this, other_user] { php_gate_.Leave(other_user); });
  try {
    RunPhp(request, response, target, query, preset_status);
  } catch (const std::exception& failure) {
    site_.publication.WriteDebugLog(std::string("Local server request failed: ") + failure.what());
  }
}

bool TKvrModule::AdmitPhp(http::Request& request, bool& other_user) {
  // Where the kernel does not say whose client it is, it is served as the user's own.
  other_user = request.ClientIsAnotherUser().value_or(false);
  // A client that leaves while it waits gives its place up, so departed crowds hold no place.
  // Its socket is looked for only when it has to wait.
  const auto gone = [&request] {
    const int socket = request.ConnectionSocket();
    return socket >= 0 && os::PeerHasGone(socket);
  };
  return php_gate_.Enter(other_user, gone, kAdmissionCheck);
}

void TKvrModule::RunPhp(http::Request& request, http::Response& response, const LocalServerTarget& target,
                        const std::string& query, int preset_status) {
  const std::string data_folder = site_.publication.DataFolder();
  // A script reached through a link that leaves the data folder is not run.
  if (ScriptLeavesDataFolder(data_folder, target.path)) {
    AnswerPlain(response, 404, "Not Found");
    return;
  }
  // A body larger than PHP takes is refused before PHP runs, before its first byte is read.
  const std::optional<uint64_t> limit = site_.php_host.PostMaxSize();
  const uint64_t most = limit.value_or(kMaxSpooledBody);
  const auto refuse_large = [&](const std::string& announced) {
    site_.publication.WriteDebugLog("Local server request body refused, over the limit of " + std::to_string(most) +
                                    " bytes (post_max_size)" + announced + ": " +
                                    EscapeControlCharacters(target.request_uri));
    AnswerPlain(response, 413, "Payload Too Large");
  };
  if (limit && request.ContentLength() > 0 && static_cast<uint64_t>(request.ContentLength()) > *limit) {
    refuse_large(", " + std::to_string(request.ContentLength()) + " announced");
    return;
  }

  TALStringsA variables = BuildCgiVariables(request, target, query);
  const std::string script_path = WithForwardSlashes(target.path);
  site_.php_host.SetPHPScriptFolder(CgiDocumentRoot(WithForwardSlashes(data_folder)) + "/" +
                                    script_path.substr(0, script_path.rfind('/') + 1));

  // A body with its length goes to PHP as it arrives; without a length only a chunked body
  // follows the header.
  PullStreambuf body_buffer([&request](std::span<char> piece) { return request.ReadBody(piece); });
  std::istream streamed_body(&body_buffer);
  std::optional<std::fstream> spooled_body;
  std::istream* body = nullptr;
  if (request.ContentLength() > 0) {
    variables.Set("CONTENT_LENGTH", std::to_string(request.ContentLength()));
    body = &streamed_body;
  } else if (std::ranges::any_of(request.Headers(), [](const http::Header& header) {
               return EqualsIgnoreAsciiCase(header.name, "Transfer-Encoding");
             })) {
    spooled_body = SpoolChunkedBody(request, most);
    if (!spooled_body) {
      refuse_large("");
      return;
    }
    body = &*spooled_body;
  }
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
    site_.php.ExecuteForCaller([&request] { return request.ConnectionSocket(); }, variables, body, answer, php_header,
                               on_header);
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
