#include <civetweb.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/text.h"
#include "platform/http/connection_socket.h"
#include "platform/http/http_server.h"
#include "platform/http/request_framing.h"
#include "platform/os/socket/loopback_peer_user.h"

namespace kestrune::http {
namespace {

// Headers the server writes itself.
bool IsFramingHeader(std::string_view name) {
  return EqualsIgnoreAsciiCase(name, "Content-Length") || EqualsIgnoreAsciiCase(name, "Transfer-Encoding") ||
         EqualsIgnoreAsciiCase(name, "Connection");
}

std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

// The Date of the heads written here, through gmtime_r: civetweb's own stamp goes through
// gmtime(), whose one static buffer every connection thread shares.
std::string CurrentHttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  const size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, length);
}

std::vector<Header> ReadHeaders(const mg_request_info& info) {
  const int count = std::clamp(info.num_headers, 0, MG_MAX_HEADERS);
  std::vector<Header> headers;
  headers.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    headers.push_back({Text(info.http_headers[i].name), Text(info.http_headers[i].value)});
  return headers;
}

// Every accepted connection holds a descriptor: with the usual soft limit of 1024 a crowd of
// idle local clients would leave accept() failing for everyone else.
void RaiseOpenFileLimit(int threads) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(threads) * 2 + 1024;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// What a connection's requests learn about it once, kept with civetweb's connection from its
// first request that asks until the connection closes.
struct ConnectionFacts {
  int socket = -1;
  bool socket_known = false;
  std::optional<bool> another_user;
};

void ForgetConnectionFacts(const mg_connection* connection) {
  std::unique_ptr<ConnectionFacts> facts(static_cast<ConnectionFacts*>(mg_get_user_connection_data(connection)));
  mg_set_user_connection_data(connection, nullptr);
}

class CivetRequest final : public Request {
 public:
  // `path` is the decoded path, `headers` the request's: both checked by the caller.
  CivetRequest(mg_connection* connection, std::string path, std::vector<Header> headers)
      : connection_(connection), path_(std::move(path)), headers_(std::move(headers)) {
    const mg_request_info* info = mg_get_request_info(connection);
    method_ = Text(info->request_method);
    query_ = Text(info->query_string);
    protocol_ = "HTTP/" + Text(info->http_version);
    remote_address_ = Text(info->remote_addr);
    local_port_ = info->server_port;
    remote_port_ = info->remote_port;
    content_length_ = info->content_length;
    // The connection's local address is not in the request record; the server listens on the
    // loopback address only.
    local_address_ = "127.0.0.1";
  }

  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  const std::string& Query() const override { return query_; }
  const std::string& Protocol() const override { return protocol_; }
  const std::vector<Header>& Headers() const override { return headers_; }
  const std::string& RemoteAddress() const override { return remote_address_; }
  const std::string& LocalAddress() const override { return local_address_; }
  int LocalPort() const override { return local_port_; }
  int RemotePort() const override { return remote_port_; }
  int64_t ContentLength() const override { return content_length_; }
  size_t ReadBody(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    const int got = mg_read(connection_, buffer.data(), buffer.size());
    if (got < 0) throw Error("the client's request body could not be read");
    return static_cast<size_t>(got);
  }
  // Looked for once per connection (a look through the process's descriptors), not per request.
  int ConnectionSocket() override {
    ConnectionFacts& facts = Facts();
    if (!facts.socket_known) facts.socket = FindConnectionSocket(local_port_, remote_address_, remote_port_);
    facts.socket_known = true;
    return facts.socket;
  }
  // The socket's maker does not change while it is connected; a query the kernel did not answer
  // is asked again by the next request.
  std::optional<bool> ClientIsAnotherUser() override {
    ConnectionFacts& facts = Facts();
    if (!facts.another_user)
      facts.another_user = os::LoopbackPeerIsAnotherUser(local_address_, local_port_, remote_address_, remote_port_);
    return facts.another_user;
  }

 private:
  ConnectionFacts& Facts() {
    auto* facts = static_cast<ConnectionFacts*>(mg_get_user_connection_data(connection_));
    if (!facts) {
      // civetweb keeps it with the connection; the close callback deletes it.
      facts = std::make_unique<ConnectionFacts>().release();
      mg_set_user_connection_data(connection_, facts);
    }
    return *facts;
  }

  mg_connection* connection_;
  std::string path_;
  std::vector<Header> headers_;
  std::string method_, query_, protocol_, remote_address_, local_address_;
  int local_port_ = 0;
  int remote_port_ = 0;
  int64_t content_length_ = -1;
};

// Whether the connection stays open after this answer, as civetweb decides it: a "Connection"
// header of the client decides (keep-alive among its options), else HTTP/1.1 keeps it open.
bool ClientKeepsAlive(const mg_request_info& info) {
  for (int i = 0; i < std::clamp(info.num_headers, 0, MG_MAX_HEADERS); ++i) {
    if (!EqualsIgnoreAsciiCase(Text(info.http_headers[i].name), "Connection")) continue;
    const std::string value = Text(info.http_headers[i].value);
    size_t start = 0;
    while (start <= value.size()) {
      const size_t end = std::min(value.find(',', start), value.size());
      if (EqualsIgnoreAsciiCase(Trim(std::string_view(value).substr(start, end - start)), "keep-alive")) return true;
      start = end + 1;
    }
    return false;
  }
  return Text(info.http_version) == "1.1";
}

class CivetResponse final : public Response {
 public:
  CivetResponse(mg_connection* connection, const std::string& server_software)
      : connection_(connection), server_software_(server_software) {
    const char* method = mg_get_request_info(connection)->request_method;
    head_only_ = method && std::strcmp(method, "HEAD") == 0;
  }

  // The head is written out with the first piece of the body (or at the end), so that a short
  // answer leaves in one write: with TCP_NODELAY every write is a packet of its own, and the
  // client wakes for each.
  void Start(int status, const std::vector<Header>& headers, std::optional<uint64_t> content_length) override {
    if (started_) throw Error("the response has already been started");
    started_ = true;
    chunked_ = !content_length.has_value();
    const mg_request_info* info = mg_get_request_info(connection_);
    head_.reserve(512);
    head_.append("HTTP/")
        .append(Text(info->http_version))
        .append(" ")
        .append(std::to_string(status))
        .append(" ")
        .append(Text(mg_get_response_code_text(connection_, status)))
        .append("\r\n");
    if (!server_software_.empty()) AddHeadLine("Server", server_software_);
    const bool has_date = std::any_of(headers.begin(), headers.end(),
                                      [](const Header& header) { return EqualsIgnoreAsciiCase(header.name, "Date"); });
    if (!has_date) AddHeadLine("Date", CurrentHttpDate());
    for (const Header& header : headers) {
      if (IsFramingHeader(header.name)) continue;
      // A header with a line break would split the response.
      if (header.value.find_first_of("\r\n") != std::string::npos ||
          header.name.find_first_of("\r\n: ") != std::string::npos)
        continue;
      AddHeadLine(header.name, header.value);
    }
    if (chunked_)
      AddHeadLine("Transfer-Encoding", "chunked");
    else
      AddHeadLine("Content-Length", std::to_string(*content_length));
    AddHeadLine("Connection", !close_ && ClientKeepsAlive(*info) ? "keep-alive" : "close");
    head_ += "\r\n";
  }

  bool Started() const override { return started_; }

  // The connection ends after this answer.
  void CloseAfterAnswer() {
    close_ = true;
    mg_disable_connection_keep_alive(connection_);
  }

  bool Write(std::string_view bytes) override {
    if (!started_) throw Error("the response body was written before the response was started");
    // An answer to HEAD is its head alone: the client would read a body as the next answer.
    if (failed_ || head_only_) return SendHead();
    if (bytes.empty()) return true;
    if (!chunked_) return Send(bytes, {}, {});
    char size_line[24];
    const int size_length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
    return Send(std::string_view(size_line, static_cast<size_t>(size_length)), bytes, "\r\n");
  }

  void Finish() {
    if (!started_) Start(500, {{"Content-Type", "text/plain"}}, 0);
    if (chunked_ && !failed_ && !head_only_)
      Send("0\r\n\r\n", {}, {});
    else
      SendHead();
  }

 private:
  void AddHeadLine(std::string_view name, std::string_view value) {
    head_.append(name).append(": ").append(value).append("\r\n");
  }

  bool SendHead() { return Send({}, {}, {}); }

  // Writes the head still held, then the pieces: in one write while they are short.
  bool Send(std::string_view first, std::string_view second, std::string_view third) {
    if (failed_) return false;
    constexpr size_t kJoined = 64 * 1024;
    const size_t total = head_.size() + first.size() + second.size() + third.size();
    if (total == 0) return true;
    if (total <= kJoined) {
      if (head_.empty() && second.empty() && third.empty()) return WriteOut(first);
      head_.reserve(total);
      head_.append(first).append(second).append(third);
      const bool sent = WriteOut(head_);
      head_.clear();
      return sent;
    }
    const bool sent = WriteOut(head_) && WriteOut(first) && WriteOut(second) && WriteOut(third);
    head_.clear();
    return sent;
  }

  bool WriteOut(std::string_view bytes) {
    if (failed_ || bytes.empty()) return !failed_;
    if (mg_write(connection_, bytes.data(), bytes.size()) <= 0) failed_ = true;
    return !failed_;
  }

  mg_connection* connection_;
  const std::string& server_software_;
  std::string head_;  // written out with the first piece of the body
  bool started_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool close_ = false;
  bool head_only_ = false;
};

class CivetServer final : public Server {
 public:
  CivetServer(const ServerOptions& options, Handler handler)
      : handler_(std::move(handler)), server_software_(options.server_software) {
    InitialiseLibraryOnce();
    const std::string ports = "127.0.0.1:" + std::to_string(options.port);
    const int thread_count = std::max(1, options.threads);
    RaiseOpenFileLimit(thread_count);
    const std::string threads = std::to_string(thread_count);
    // Connections arriving together wait in the kernel's queue until the accepting thread
    // takes them: a short queue drops the surplus, and their clients retry a second later.
    const std::string backlog = std::to_string(std::max(200, thread_count));
    const char* settings[] = {"listening_ports", ports.c_str(), "num_threads", threads.c_str(), "listen_backlog",
                              backlog.c_str(), "enable_keep_alive", "yes", "keep_alive_timeout_ms", "5000",
                              "request_timeout_ms", "30000",
                              // The path is decoded here (request_framing.cpp), where a NUL in it
                              // can still be seen.
                              "decode_url", "no",
                              // Headers and body leave in separate writes: without this each
                              // answer waits for the client's delayed acknowledgement.
                              "tcp_nodelay", "1", nullptr};
    // Without a document root civetweb serves nothing from disk: only the handler answers.
    mg_callbacks callbacks{};
    callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
    callbacks.connection_close = &ForgetConnectionFacts;
    mg_init_data init{&callbacks, this, settings};
    char error_text[256] = "";
    mg_error_data error{};
    error.text = error_text;
    error.text_buffer_size = sizeof error_text;
    context_ = mg_start2(&init, &error);
    if (!context_)
      throw Error("The local web server cannot listen on port " + std::to_string(options.port) + ": " +
                  (error_text[0] ? error_text : "unknown error"));
    mg_set_request_handler(context_, "/", &CivetServer::HandleRequest, this);
    mg_server_port ports_info[4]{};
    const int count = mg_get_server_ports(context_, 4, ports_info);
    port_ = count > 0 ? ports_info[0].port : options.port;
  }

  ~CivetServer() override { Stop(); }

  void Stop() override {
    std::lock_guard lock(stop_mutex_);
    if (!context_) return;
    mg_stop(context_);
    context_ = nullptr;
  }

  int Port() const override { return port_; }

 private:
  static void InitialiseLibraryOnce() {
    static const unsigned features = mg_init_library(0);
    (void)features;
  }

  static int HandleRequest(mg_connection* connection, void* data) {
    auto* self = static_cast<CivetServer*>(data);
    const mg_request_info* info = mg_get_request_info(connection);
    std::vector<Header> headers = ReadHeaders(*info);
    std::optional<std::string> path =
        DecodeRequestPath(Text(info->local_uri_raw ? info->local_uri_raw : info->request_uri));
    CivetResponse response(connection, self->server_software_);
    if (!path || RequestHeadFault(headers)) {
      // What follows such a head cannot be trusted to be the next request.
      response.CloseAfterAnswer();
      constexpr std::string_view kBadRequest = "Bad Request";
      response.Start(400, {{"Content-Type", "text/plain"}}, kBadRequest.size());
      response.Write(kBadRequest);
      return 1;
    }
    try {
      CivetRequest request(connection, std::move(*path), std::move(headers));
      self->handler_(request, response);
    } catch (...) {
      // The handler reports its own failures; whatever escapes still gets an answer.
    }
    try {
      response.Finish();
    } catch (...) {
    }
    return 1;
  }

  Handler handler_;
  std::string server_software_;
  std::mutex stop_mutex_;
  mg_context* context_ = nullptr;
  int port_ = 0;
};

}  // namespace

std::unique_ptr<Server> StartServer(const ServerOptions& options, Handler handler) {
  return std::make_unique<CivetServer>(options, std::move(handler));
}

bool IsLoopbackHost(std::string_view host, int port) {
  std::string_view name = host;
  std::string_view port_text;
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    port_text = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else {
    const size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
      port_text = name.substr(colon);
      name = name.substr(0, colon);
    }
  }
  if (!EqualsIgnoreAsciiCase(name, "localhost") && name != "127.0.0.1" && name != "[::1]") return false;
  if (port_text.empty()) return port == 80;
  return port_text == ":" + std::to_string(port);
}

}  // namespace kestrune::http
