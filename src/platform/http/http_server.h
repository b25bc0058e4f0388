// The HTTP layer: a server on a loopback port that hands every request, on a serving thread, to
// one handler (socket_server.cpp). Heads are read without holding a serving thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// One request, valid while the handler runs.
class Request {
 public:
  virtual ~Request() = default;
  virtual const std::string& Method() const = 0;
  // The target's path, percent-decoded once by the server, dot segments left as sent.
  virtual const std::string& Path() const = 0;
  // The query without its "?", as sent (not decoded).
  virtual const std::string& Query() const = 0;
  virtual const std::string& Protocol() const = 0;  // "HTTP/1.1"
  // In the order the client sent them.
  virtual const std::vector<Header>& Headers() const = 0;
  virtual const std::string& RemoteAddress() const = 0;
  virtual const std::string& LocalAddress() const = 0;
  virtual int LocalPort() const = 0;
  virtual int RemotePort() const { return 0; }
  // -1 when the client gave no length (no body, or a chunked one).
  virtual int64_t ContentLength() const = 0;
  // Reads the next body bytes; 0 at the end of the body. Throws Error when the client fails.
  virtual size_t ReadBody(std::span<char> buffer) = 0;
  // The connection's socket, only for watching whether the client has gone (never read, written
  // or closed through it); -1 when unknown.
  virtual int ConnectionSocket() { return -1; }
  // Whether the client's socket was made by another user than the one this process runs as;
  // nullopt when the kernel does not say. Asked once per connection.
  virtual std::optional<bool> ClientIsAnotherUser() { return std::nullopt; }
};

// The answer to one request. Start once, then Write the body; a response never started when the
// handler returns is answered 500.
class Response {
 public:
  virtual ~Response() = default;
  // Sends the status line and the headers. With a length the body is framed by
  // Content-Length, without one it is chunked. Framing headers in `headers` (Content-Length,
  // Transfer-Encoding, Connection) are dropped: the server frames the body itself.
  virtual void Start(int status, const std::vector<Header>& headers, std::optional<uint64_t> content_length) = 0;
  virtual bool Started() const = 0;
  // False when the client has gone; the rest of the body can be dropped. The body of an answer to
  // HEAD is dropped here.
  virtual bool Write(std::string_view bytes) = 0;
};

using Handler = std::function<void(Request&, Response&)>;

struct ServerOptions {
  int port = 0;
  int threads = 8;  // requests served at once (threads are started as requests need them)
  std::string server_software;
  // A request's head must be whole this long after its first byte (or, on a new connection,
  // after the connection was taken), however slowly it keeps coming; the connection closes.
  std::chrono::milliseconds head_timeout{10000};
  // Connections held at once, served or waiting for a head. A new one beyond them takes the
  // place of the connection that has waited longest for its head (an idle kept-alive one
  // included); the limit is lowered to what the process's descriptor limit allows.
  int max_connections = 4096;
};

class Server {
 public:
  virtual ~Server() = default;
  // Stops listening and returns once every serving thread has ended.
  virtual void Stop() = 0;
  virtual int Port() const = 0;
};

// Listens on 127.0.0.1 (and ::1 where the back end has IPv6) only. Throws Error with the
// back end's reason (a port in use, ...).
std::unique_ptr<Server> StartServer(const ServerOptions& options, Handler handler);

// Whether a Host header names this machine on `port`: "localhost", "127.0.0.1", "[::1]" (any
// case), with ":port" or without one (only when port is 80).
bool IsLoopbackHost(std::string_view host, int port);

}  // namespace kestrune::http
