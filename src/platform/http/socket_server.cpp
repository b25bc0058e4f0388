// The HTTP server: one thread reads every connection's head without blocking (epoll), and a pool
// of threads serves whole heads, one request at a time each. A connection holds a serving thread
// only from its whole head to the end of its answer: slow heads, idle kept-alive connections and
// a crowd of either cost a descriptor and a buffer each, never a thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "platform/http/http_server.h"
#include "platform/http/request_framing.h"
#include "platform/os/socket/loopback_peer_user.h"

namespace kestrune::http {
namespace {

using Clock = std::chrono::steady_clock;

// Each read of a request body and each write of an answer waits this long for the client.
constexpr int kIoTimeoutMs = 30000;
// A kept-alive connection waits this long for the first byte of its next request.
constexpr auto kKeepAliveTimeout = std::chrono::seconds(5);
// The PHP runner's FastCGI exchange keeps its buffers small for stacks of this size.
constexpr size_t kServingThreadStack = 512 * 1024;
constexpr size_t kChunkLineLimit = 1024;
constexpr size_t kTrailerLimit = 8 * 1024;
// How long a serving thread waits for the next request of a kept-alive connection before the
// reading thread takes the connection back.
constexpr auto kNextRequestWait = std::chrono::milliseconds(2);
// How long a connection the server closes after its answer waits for the client to close it.
constexpr auto kClosingWait = std::chrono::milliseconds(200);
// What is left of a body the handler did not read is read and dropped up to this size, so that
// the connection can serve its next request; beyond it the connection closes.
constexpr uint64_t kDrainLimit = 64 * 1024;

bool IsFramingHeader(std::string_view name) {
  return EqualsIgnoreAsciiCase(name, "Content-Length") || EqualsIgnoreAsciiCase(name, "Transfer-Encoding") ||
         EqualsIgnoreAsciiCase(name, "Connection");
}

const Header* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers)
    if (EqualsIgnoreAsciiCase(header.name, name)) return &header;
  return nullptr;
}

std::string CurrentHttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  const size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, length);
}

std::string_view StatusText(int status) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Time-out"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Requested range not satisfiable"},
      {417, "Expectation Failed"},
      {418, "I am a teapot"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, text] : kTexts)
    if (code == status) return text;
  if (status >= 100 && status < 200) return "Information";
  if (status >= 200 && status < 300) return "Success";
  if (status >= 300 && status < 400) return "Redirection";
  if (status >= 400 && status < 500) return "Client Error";
  return "Server Error";
}

// Every held connection is a descriptor: the soft limit is raised so that `connections` of them
// fit beside the rest of the process. Returns how many connections the limit leaves room for.
int RaiseOpenFileLimit(int connections) {
  constexpr int kOthers = 1024;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return connections;
  const rlim_t wanted = static_cast<rlim_t>(connections) + kOthers;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return connections;
  return std::max(16, static_cast<int>(limit.rlim_cur) - kOthers);
}

// Waits until `fd` is ready for `events`; false when the wait runs out or the socket fails.
bool WaitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, kIoTimeoutMs);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The length of the whole head at the start of the connection's bytes (0 for one that has
// grown too long to be one), or nothing while it is still coming. Line ends before a request
// line are a client's leftovers of its previous body and go.
struct Connection;
std::optional<size_t> WholeHead(Connection& connection);

// One client connection. While it waits for a head it belongs to the reading thread; while a
// request is served, to that serving thread alone.
struct Connection {
  uint64_t id = 0;
  int fd = -1;
  std::string remote_address;
  int remote_port = 0;
  std::string buffer;  // bytes read and not yet used: a head, and what a client sent after it
  size_t head_length = 0;
  bool answered_before = false;
  Clock::time_point waiting_since;
  bool has_first_byte = false;
  std::list<Connection*>::iterator waiting_at;
  std::multimap<Clock::time_point, Connection*>::iterator deadline_at;
  bool another_user_known = false;
  std::optional<bool> another_user;
};

std::optional<size_t> WholeHead(Connection& connection) {
  std::string& bytes = connection.buffer;
  const size_t start = bytes.find_first_not_of("\r\n");
  bytes.erase(0, start == std::string::npos ? bytes.size() : start);
  if (bytes.empty()) return std::nullopt;
  const size_t length = RequestHeadLength(std::string_view(bytes).substr(0, kMaxRequestHead + 4));
  if (length == 0 && bytes.size() <= kMaxRequestHead) return std::nullopt;
  return length;
}

class SocketRequest final : public Request {
 public:
  SocketRequest(Connection& connection, RequestHead head, std::string path, int port, bool chunked,
                int64_t content_length)
      : connection_(connection),
        method_(std::move(head.method)),
        path_(std::move(path)),
        query_(std::move(head.query)),
        protocol_(head.minor_version == 1 ? "HTTP/1.1" : "HTTP/1.0"),
        headers_(std::move(head.headers)),
        remote_address_(connection.remote_address),
        local_address_("127.0.0.1"),
        port_(port),
        chunked_(chunked),
        content_length_(content_length),
        left_(chunked ? 0 : static_cast<uint64_t>(std::max<int64_t>(content_length, 0))) {
    const Header* expect = FindHeader(headers_, "Expect");
    expects_continue_ = head.minor_version == 1 && expect && EqualsIgnoreAsciiCase(expect->value, "100-continue");
  }

  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  const std::string& Query() const override { return query_; }
  const std::string& Protocol() const override { return protocol_; }
  const std::vector<Header>& Headers() const override { return headers_; }
  const std::string& RemoteAddress() const override { return remote_address_; }
  const std::string& LocalAddress() const override { return local_address_; }
  int LocalPort() const override { return port_; }
  int RemotePort() const override { return connection_.remote_port; }
  int64_t ContentLength() const override { return chunked_ ? -1 : content_length_; }

  size_t ReadBody(std::span<char> buffer) override {
    if (buffer.empty() || done_) return 0;
    if (failed_) throw Error("the client's request body could not be read");
    OnFailure mark_failed([this] { failed_ = true; });
    return chunked_ ? ReadChunked(buffer) : ReadPlain(buffer);
  }

  int ConnectionSocket() override { return connection_.fd; }

  std::optional<bool> ClientIsAnotherUser() override {
    if (!connection_.another_user_known || !connection_.another_user) {
      connection_.another_user = os::LoopbackPeerIsAnotherUser(local_address_, port_, remote_address_, RemotePort());
      connection_.another_user_known = true;
    }
    return connection_.another_user;
  }

  // Whether the body has been read to its end, reading and dropping a short rest of it.
  bool FinishBody() {
    if (failed_) return false;
    if (done_ || (!chunked_ && left_ == 0)) return true;
    uint64_t dropped = 0;
    char scratch[4096];
    try {
      while (dropped <= kDrainLimit) {
        const size_t got = ReadBody(scratch);
        if (got == 0) return true;
        dropped += got;
      }
    } catch (...) {
    }
    return false;
  }

 private:
  // The next bytes of the connection: first what was read with the head, then the socket.
  size_t Pull(char* out, size_t wanted) {
    if (wanted == 0) return 0;
    std::string& held = connection_.buffer;
    if (!held.empty()) {
      const size_t taken = std::min(wanted, held.size());
      std::memcpy(out, held.data(), taken);
      held.erase(0, taken);
      return taken;
    }
    SendContinue();
    for (;;) {
      const ssize_t got = ::recv(connection_.fd, out, wanted, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) throw Error("the client closed the connection before the end of its request body");
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(connection_.fd, POLLIN)) continue;
      throw Error("the client's request body could not be read");
    }
  }

  // A client that asked sends its body only after this answer.
  void SendContinue() {
    if (!expects_continue_) return;
    expects_continue_ = false;
    if (!SendAll(connection_.fd, "HTTP/1.1 100 Continue\r\n\r\n")) throw Error("the client has gone");
  }

  size_t ReadPlain(std::span<char> buffer) {
    if (left_ == 0) {
      done_ = true;
      return 0;
    }
    const size_t got = Pull(buffer.data(), static_cast<size_t>(std::min<uint64_t>(left_, buffer.size())));
    left_ -= got;
    if (left_ == 0) done_ = true;
    return got;
  }

  // One line of the chunked framing, without its line end.
  std::string ReadLine(size_t limit) {
    std::string line;
    char c = 0;
    while (Pull(&c, 1) == 1) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (line.size() == limit) throw Error("a line of the chunked request body is too long");
      line += c;
    }
    return line;
  }

  size_t ReadChunked(std::span<char> buffer) {
    while (left_ == 0) {
      if (in_chunk_ && !ReadLine(kChunkLineLimit).empty())
        throw Error("a chunk of the request body does not end where it said");
      in_chunk_ = false;
      const std::optional<uint64_t> size = ParseChunkSizeLine(ReadLine(kChunkLineLimit));
      if (!size) throw Error("the chunked request body has a chunk size that is not a number");
      if (*size == 0) {
        size_t trailers = 0;
        for (std::string line = ReadLine(kTrailerLimit); !line.empty(); line = ReadLine(kTrailerLimit)) {
          trailers += line.size();
          if (trailers > kTrailerLimit) throw Error("the chunked request body's trailers are too long");
        }
        done_ = true;
        return 0;
      }
      left_ = *size;
      in_chunk_ = true;
    }
    const size_t got = Pull(buffer.data(), static_cast<size_t>(std::min<uint64_t>(left_, buffer.size())));
    left_ -= got;
    return got;
  }

  Connection& connection_;
  std::string method_, path_, query_, protocol_;
  std::vector<Header> headers_;
  std::string remote_address_, local_address_;
  int port_;
  bool chunked_;
  int64_t content_length_;
  uint64_t left_;  // of the plain body, or of the current chunk
  bool in_chunk_ = false;
  bool expects_continue_ = false;
  bool done_ = false;
  bool failed_ = false;
};

// Whether the client wants the connection kept after this answer: its "Connection" header
// decides (keep-alive among its options), else HTTP/1.1 keeps it open.
bool ClientKeepsAlive(const std::vector<Header>& headers, int minor_version) {
  const Header* connection = FindHeader(headers, "Connection");
  if (!connection) return minor_version == 1;
  const std::string_view value = connection->value;
  for (size_t start = 0; start <= value.size();) {
    const size_t end = std::min(value.find(',', start), value.size());
    if (EqualsIgnoreAsciiCase(Trim(value.substr(start, end - start)), "keep-alive")) return true;
    start = end + 1;
  }
  return false;
}

class SocketResponse final : public Response {
 public:
  SocketResponse(int fd, const std::string& server_software, std::string protocol, bool head_only, bool keep_alive)
      : fd_(fd),
        server_software_(server_software),
        protocol_(std::move(protocol)),
        head_only_(head_only),
        keep_alive_(keep_alive) {}

  // The head is written out with the first piece of the body (or at the end), so that a short
  // answer leaves in one write: with TCP_NODELAY every write is a packet of its own, and the
  // client wakes for each.
  void Start(int status, const std::vector<Header>& headers, std::optional<uint64_t> content_length) override {
    if (started_) throw Error("the response has already been started");
    started_ = true;
    chunked_ = !content_length.has_value();
    head_.reserve(512);
    head_.append(protocol_)
        .append(" ")
        .append(std::to_string(status))
        .append(" ")
        .append(StatusText(status))
        .append("\r\n");
    if (!server_software_.empty()) AddHeadLine("Server", server_software_);
    if (!FindHeader(headers, "Date")) AddHeadLine("Date", CurrentHttpDate());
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
    AddHeadLine("Connection", keep_alive_ ? "keep-alive" : "close");
    head_ += "\r\n";
  }

  bool Started() const override { return started_; }

  // The connection ends after this answer.
  void CloseAfterAnswer() { keep_alive_ = false; }
  bool KeepsAlive() const { return keep_alive_ && !failed_; }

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
    if (!SendAll(fd_, bytes)) failed_ = true;
    return !failed_;
  }

  int fd_;
  const std::string& server_software_;
  std::string protocol_;
  std::string head_;  // written out with the first piece of the body
  bool head_only_;
  bool keep_alive_;
  bool started_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

// A short answer on a connection that closes after it, for heads that are refused.
void AnswerAndClose(SocketResponse& response, int status) {
  response.CloseAfterAnswer();
  const std::string_view text = StatusText(status);
  response.Start(status, {{"Content-Type", "text/plain"}}, text.size());
  response.Write(text);
  response.Finish();
}

class SocketServer final : public Server {
 public:
  SocketServer(const ServerOptions& options, Handler handler)
      : handler_(std::move(handler)),
        server_software_(options.server_software),
        max_threads_(std::max(1, options.threads)),
        head_timeout_(std::max(std::chrono::milliseconds(1), options.head_timeout)),
        max_connections_(RaiseOpenFileLimit(std::max(1, options.max_connections) + max_threads_)) {
    max_connections_ = std::min(max_connections_, std::max(1, options.max_connections));
    Listen(options.port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) {
      CloseOwnDescriptors();
      throw Error(std::string("The local web server cannot start: ") + std::strerror(errno));
    }
    Watch(listener_, kListenerId, EPOLLIN);
    Watch(wake_, kWakeId, EPOLLIN);
    reader_ = std::thread([this] { ReadHeads(); });
  }

  ~SocketServer() override {
    Stop();
    CloseOwnDescriptors();
  }

  void Stop() override {
    std::lock_guard stop_lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    Wake();
    reader_.join();  // closes the listener and the connections waiting for a head
    {
      std::lock_guard lock(serving_mutex_);
      // Serving threads blocked on a client wake with an error and end their request.
      for (const int fd : serving_fds_) ::shutdown(fd, SHUT_RDWR);
      work_ready_.notify_all();
    }
    for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
    threads_.clear();
    std::lock_guard lock(serving_mutex_);
    for (auto& connection : work_) CloseConnection(std::move(connection));
    work_.clear();
    for (auto& connection : returned_) CloseConnection(std::move(connection));
    returned_.clear();
  }

  int Port() const override { return port_; }

 private:
  static constexpr uint64_t kListenerId = 0;
  static constexpr uint64_t kWakeId = 1;

  void Listen(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw Error(std::string("The local web server cannot listen: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections arriving together wait in the kernel's queue until the reading thread takes
    // them, which it does at once.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1024) != 0) {
      const std::string reason = std::strerror(errno);
      ::close(listener_);
      listener_ = -1;
      throw Error("The local web server cannot listen on port " + std::to_string(port) + ": " + reason);
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }

  void CloseOwnDescriptors() {
    for (int* fd : {&listener_, &epoll_, &wake_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  void Watch(int fd, uint64_t id, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  }

  // --- The reading thread ---

  void ReadHeads() {
    epoll_event events[256];
    while (!stopping_) {
      int timeout = -1;
      if (!deadlines_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
      }
      const int count = ::epoll_wait(epoll_, events, 256, timeout);
      for (int i = 0; i < count && !stopping_; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kListenerId) {
          AcceptAll();
        } else if (id == kWakeId) {
          uint64_t value = 0;
          [[maybe_unused]] const ssize_t got = ::read(wake_, &value, sizeof value);
          TakeReturned();
        } else if (const auto found = waiting_by_id_.find(id); found != waiting_by_id_.end()) {
          ReadFrom(*found->second);
        }
      }
      const Clock::time_point now = Clock::now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) Drop(*deadlines_.begin()->second);
    }
    ::close(listener_);
    listener_ = -1;
    while (!waiting_.empty()) Drop(*waiting_.front());
  }

  void AcceptAll() {
    for (;;) {
      sockaddr_in address{};
      socklen_t size = sizeof address;
      const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && !waiting_.empty()) {
          Drop(*waiting_.front());
          continue;
        }
        return;
      }
      // Full: the connection that has waited longest for its head gives its place up, so that
      // slow clients beyond what the server holds cannot keep a new one out.
      if (held_ >= max_connections_) {
        if (waiting_.empty()) {
          ::close(fd);
          continue;
        }
        Drop(*waiting_.front());
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto connection = std::make_unique<Connection>();
      connection->id = next_id_++;
      connection->fd = fd;
      char text[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
      connection->remote_address = text;
      connection->remote_port = ntohs(address.sin_port);
      ++held_;
      Watch(fd, connection->id, EPOLLIN | EPOLLRDHUP);
      StartWaiting(std::move(connection));
    }
  }

  // The connection waits for its next head: a fresh one or a kept-alive one without a byte of
  // it for its idle time, and from its first byte for the head timeout, however it trickles.
  void StartWaiting(std::unique_ptr<Connection> owned) {
    Connection& connection = *owned;
    const Clock::time_point now = Clock::now();
    connection.waiting_since = now;
    connection.has_first_byte = !connection.buffer.empty();
    const Clock::duration idle = std::min<Clock::duration>(kKeepAliveTimeout, head_timeout_);
    const Clock::time_point deadline =
        now + (connection.answered_before && !connection.has_first_byte ? idle : head_timeout_);
    connection.waiting_at = waiting_.insert(waiting_.end(), &connection);
    connection.deadline_at = deadlines_.emplace(deadline, &connection);
    waiting_by_id_.emplace(connection.id, std::move(owned));
    if (!connection.buffer.empty()) Examine(connection);
  }

  void ReadFrom(Connection& connection) {
    char chunk[4096];
    bool ended = false;
    for (;;) {
      const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
      if (got == 0) {
        // A client may send its request and then say it sends no more: a whole head is still
        // answered.
        ended = true;
        break;
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Drop(connection);
      }
      if (!connection.has_first_byte) {
        // The head's time runs from its first byte, and no later byte moves it.
        connection.has_first_byte = true;
        deadlines_.erase(connection.deadline_at);
        connection.deadline_at = deadlines_.emplace(Clock::now() + head_timeout_, &connection);
      }
      connection.buffer.append(chunk, static_cast<size_t>(got));
      if (connection.buffer.size() > kMaxRequestHead) break;
    }
    const uint64_t id = connection.id;
    Examine(connection);
    if (ended) {
      if (const auto found = waiting_by_id_.find(id); found != waiting_by_id_.end()) Drop(*found->second);
    }
  }

  // Hands a whole head to a serving thread; refuses one that grows too long.
  void Examine(Connection& connection) {
    const std::optional<size_t> length = WholeHead(connection);
    if (!length) return;
    std::unique_ptr<Connection> owned = StopWaiting(connection);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, owned->fd, nullptr);
    owned->head_length = *length;
    std::lock_guard lock(serving_mutex_);
    work_.push_back(std::move(owned));
    if (work_.size() > idle_threads_ && threads_.size() < static_cast<size_t>(max_threads_)) StartThreadLocked();
    work_ready_.notify_one();
  }

  std::unique_ptr<Connection> StopWaiting(Connection& connection) {
    waiting_.erase(connection.waiting_at);
    deadlines_.erase(connection.deadline_at);
    const auto found = waiting_by_id_.find(connection.id);
    std::unique_ptr<Connection> owned = std::move(found->second);
    waiting_by_id_.erase(found);
    return owned;
  }

  void Drop(Connection& connection) { CloseConnection(StopWaiting(connection)); }

  void CloseConnection(std::unique_ptr<Connection> connection) {
    ::close(connection->fd);  // leaves the epoll set with it
    --held_;
  }

  void TakeReturned() {
    std::deque<std::unique_ptr<Connection>> returned;
    {
      std::lock_guard lock(serving_mutex_);
      returned.swap(returned_);
    }
    for (auto& connection : returned) {
      Watch(connection->fd, connection->id, EPOLLIN | EPOLLRDHUP);
      StartWaiting(std::move(connection));
    }
  }

  // --- The serving threads ---

  void StartThreadLocked() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kServingThreadStack);
    pthread_t thread;
    const int failed = pthread_create(
        &thread, &attributes,
        [](void* self) -> void* {
          static_cast<SocketServer*>(self)->ServeRequests();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attributes);
    // Without a new thread the request waits for one of those running.
    if (!failed) threads_.push_back(thread);
  }

  void ServeRequests() {
    std::unique_lock lock(serving_mutex_);
    for (;;) {
      ++idle_threads_;
      work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      --idle_threads_;
      if (stopping_) return;
      std::unique_ptr<Connection> connection = std::move(work_.front());
      work_.pop_front();
      serving_fds_.insert(connection->fd);
      lock.unlock();
      bool keep = Serve(*connection);
      // A client on a kept-alive connection mostly sends its next request as soon as it has the
      // answer: it is served here, without a round through the reading thread.
      while (keep && !stopping_) {
        const NextHead next = AwaitNextHead(*connection);
        if (next == NextHead::kClosed) keep = false;
        if (next != NextHead::kReady) break;
        keep = Serve(*connection);
      }
      if (!keep && !stopping_) EndSending(*connection);
      lock.lock();
      serving_fds_.erase(connection->fd);
      if (keep && !stopping_) {
        returned_.push_back(std::move(connection));
        Wake();
      } else {
        CloseConnection(std::move(connection));
      }
    }
  }

  // Says the answer is all, and reads and drops what the client still sends for a moment: a
  // socket closed with bytes unread resets the connection, and the client could lose the answer
  // before it has read it.
  static void EndSending(Connection& connection) {
    ::shutdown(connection.fd, SHUT_WR);
    const Clock::time_point until = Clock::now() + kClosingWait;
    char scratch[4096];
    for (uint64_t dropped = 0; dropped <= kDrainLimit;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd entry{connection.fd, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return;
      const ssize_t got = ::recv(connection.fd, scratch, sizeof scratch, 0);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
      if (got > 0) dropped += static_cast<uint64_t>(got);
    }
  }

  enum class NextHead { kReady, kLater, kClosed };

  // Waits a moment for the connection's next head: kReady with it whole (or too long), kLater
  // when it has not come whole, and the reading thread is to wait for the rest.
  NextHead AwaitNextHead(Connection& connection) {
    const Clock::time_point until = Clock::now() + kNextRequestWait;
    for (;;) {
      if (const std::optional<size_t> length = WholeHead(connection)) {
        connection.head_length = *length;
        return NextHead::kReady;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return NextHead::kLater;
      pollfd entry{connection.fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left));
      if (ready == 0) return NextHead::kLater;
      if (ready < 0) {
        if (errno == EINTR) continue;
        return NextHead::kClosed;
      }
      char chunk[4096];
      const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
      if (got == 0) return NextHead::kClosed;
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return NextHead::kClosed;
      }
      connection.buffer.append(chunk, static_cast<size_t>(got));
    }
  }

  // Answers one request; true when the connection can wait for its next one.
  bool Serve(Connection& connection) {
    const std::string head_text = connection.buffer.substr(0, connection.head_length);
    connection.buffer.erase(0, connection.head_length);
    connection.answered_before = true;
    if (connection.head_length == 0) {
      SocketResponse response(connection.fd, server_software_, "HTTP/1.1", false, false);
      AnswerAndClose(response, 431);
      return false;
    }
    ParsedRequestHead parsed = ParseRequestHead(head_text);
    const int minor = parsed.fault.empty() ? parsed.head.minor_version : 1;
    SocketResponse response(connection.fd, server_software_, minor == 1 ? "HTTP/1.1" : "HTTP/1.0",
                            parsed.head.method == "HEAD", ClientKeepsAlive(parsed.head.headers, minor));
    std::optional<std::string> path;
    if (parsed.fault.empty()) path = DecodeRequestPath(parsed.head.raw_path);
    // What follows such a head cannot be trusted to be the next request.
    if (!parsed.fault.empty() || !path || RequestHeadFault(parsed.head.headers)) {
      AnswerAndClose(response, parsed.fault.starts_with("more than") ? 431 : 400);
      return false;
    }
    bool chunked = false;
    int64_t length = -1;
    if (const Header* encoding = FindHeader(parsed.head.headers, "Transfer-Encoding")) {
      if (!EqualsIgnoreAsciiCase(Trim(encoding->value), "chunked")) {
        AnswerAndClose(response, 501);
        return false;
      }
      chunked = true;
    } else if (const Header* content_length = FindHeader(parsed.head.headers, "Content-Length")) {
      const std::string digits = Trim(content_length->value);
      if (digits.size() > 18) {
        AnswerAndClose(response, 413);
        return false;
      }
      length = std::stoll(digits);
    }
    SocketRequest request(connection, std::move(parsed.head), std::move(*path), port_, chunked, length);
    try {
      handler_(request, response);
    } catch (...) {
      // The handler reports its own failures; whatever escapes still gets an answer.
    }
    try {
      response.Finish();
    } catch (...) {
      return false;
    }
    return response.KeepsAlive() && request.FinishBody();
  }

  Handler handler_;
  const std::string server_software_;
  const int max_threads_;
  const Clock::duration head_timeout_;
  int max_connections_;
  int listener_ = -1;
  int epoll_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::thread reader_;

  // Of the reading thread only.
  uint64_t next_id_ = 2;
  std::list<Connection*> waiting_;  // in the order they began to wait
  std::multimap<Clock::time_point, Connection*> deadlines_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> waiting_by_id_;

  std::atomic<int> held_{0};  // connections open, waiting or served
  std::mutex serving_mutex_;
  std::condition_variable work_ready_;
  std::deque<std::unique_ptr<Connection>> work_;      // whole heads for the serving threads
  std::deque<std::unique_ptr<Connection>> returned_;  // kept alive, back to the reading thread
  std::set<int> serving_fds_;
  std::vector<pthread_t> threads_;
  size_t idle_threads_ = 0;
};

}  // namespace

std::unique_ptr<Server> StartServer(const ServerOptions& options, Handler handler) {
  return std::make_unique<SocketServer>(options, std::move(handler));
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
