// The HTTP layer against local clients that try to be read two ways: smuggling shapes and
// repeated Host headers answered 400 on a closed connection, a NUL in the path refused, heads
// that trickle past their time, and crowds of connections that never finish their head beside a
// normal client; and the framing and the connection header of its answers.
#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "platform/http/request_framing.h"
#include "server/local_server_module.h"

namespace kestrune {
namespace {

// A loopback connection whose connect and reads give up at `deadline`: a server without a thread
// to spare leaves connections in the listen queue, and their connect() would retry for minutes.
int ConnectBefore(int port, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return -1;
  const timeval timeout{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed the connection (without waiting for it to).
bool IsClosedByServer(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sends a whole request on `fd` (then closed) and tells whether it was answered.
bool AnswersNormally(int fd) {
  if (fd < 0) return false;
  const std::string request = "GET /normal HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.find("path=/normal body=") != std::string::npos;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class HostileClientsTest : public ::testing::Test {
 protected:
  void Start(int threads) { Start(http::ServerOptions{0, threads, ""}); }
  void Start(const http::ServerOptions& options) {
    server_ = http::StartServer(options, [this](http::Request& request, http::Response& response) {
      std::string body;
      char buffer[256];
      while (const size_t got = request.ReadBody(buffer)) body.append(buffer, got);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request.Path());
      }
      const std::string answer = "path=" + request.Path() + " body=" + body;
      if (request.Path() == "/pieces") {
        response.Start(200, {{"Content-Type", "text/plain"}}, std::nullopt);
        response.Write("ab");
        response.Write("cde");
        return;
      }
      response.Start(200, {{"Content-Type", "text/plain"}}, answer.size());
      response.Write(answer);
    });
    port_ = server_->Port();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(HostileClientsTest, RefusesHeadsThatFrameABodyTwoWaysAndClosesTheConnection) {
  Start(4);
  // Each head is followed by what a second reader would take for another request.
  const std::string second = "GET /second HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"differing lengths",
       "POST /first HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nContent-Length: 43\r\n\r\nabc" + second},
      {"length beside chunked",
       "POST /first HTTP/1.1\r\nHost: localhost\r\nContent-Length: 44\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           second},
      {"chunked beside length",
       "POST /first HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 44\r\n\r\n0\r\n\r\n" +
           second},
      {"a list as length", "POST /first HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3, 40\r\n\r\nabc" + second},
      {"a signed length", "POST /first HTTP/1.1\r\nHost: localhost\r\nContent-Length: +3\r\n\r\nabc" + second},
      {"two hosts", "GET /first HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n" + second},
      {"a NUL in the path", "GET /echo.php%00.txt HTTP/1.1\r\nHost: localhost\r\n\r\n" + second},
  };
  for (const auto& c : cases) {
    const test::Exchange exchange = test::SendAndReadUntilClosed(port_, c.raw);
    EXPECT_EQ(exchange.received.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << exchange.received;
    EXPECT_EQ(CountOf(exchange.received, "HTTP/1.1 "), 1u) << c.name << ": " << exchange.received;
    EXPECT_TRUE(exchange.closed_by_server) << c.name;
  }
  EXPECT_EQ(Seen(), std::vector<std::string>{}) << "a refused head reached the handler";
}

TEST_F(HostileClientsTest, WellFramedRequestsShareAConnectionAndGetTheirPathDecodedOnce) {
  Start(4);
  const test::Exchange exchange = test::SendAndReadUntilClosed(
      port_,
      "POST /a%20b%2Fc%zz+%2541 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"
      "POST /chunked HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"
      "HEAD /head HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /last HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(CountOf(exchange.received, "HTTP/1.1 200 "), 4u) << exchange.received;
  // The answer to HEAD has its head only, whatever the handler wrote: its body would be read as
  // the start of the next answer.
  EXPECT_EQ(exchange.received.find("path=/head"), std::string::npos) << exchange.received;
  EXPECT_NE(exchange.received.find("path=/a b/c%zz+%41 body=abc"), std::string::npos) << exchange.received;
  EXPECT_NE(exchange.received.find("path=/chunked body=xy"), std::string::npos) << exchange.received;
  EXPECT_EQ(Seen(), (std::vector<std::string>{"/a b/c%zz+%41", "/chunked", "/head", "/last"}));
}

// Each answer says whether the connection stays open as the server then decides it, and its
// body is framed whole: by its length, or in chunks that each carry their own size.
TEST_F(HostileClientsTest, AnswersSayWhetherTheConnectionStaysOpenAndFrameTheirBodies) {
  Start(4);
  const std::string next = "GET /next HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;
    size_t answers;
    const char* status_line;
    const char* connection;
  };
  for (const Case& c : std::vector<Case>{
           {"1.1 by default", "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n", 2, "HTTP/1.1 200 OK", "keep-alive"},
           {"1.1 asking to close", "GET /a HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 1,
            "HTTP/1.1 200 OK", "close"},
           {"1.0 by default", "GET /a HTTP/1.0\r\n\r\n", 1, "HTTP/1.0 200 OK", "close"},
           {"1.0 asking to stay", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 2, "HTTP/1.0 200 OK",
            "keep-alive"}}) {
    const test::Exchange exchange = test::SendAndReadUntilClosed(port_, c.first + next);
    EXPECT_TRUE(exchange.closed_by_server) << c.name;
    EXPECT_EQ(CountOf(exchange.received, " 200 OK\r\n"), c.answers) << c.name << "\n" << exchange.received;
    const std::string first = exchange.received.substr(0, exchange.received.find("\r\n\r\n") + 4);
    EXPECT_EQ(first.rfind(c.status_line, 0), 0u) << c.name << "\n" << first;
    EXPECT_EQ(CountOf(first, "\r\nConnection: "), 1u) << c.name << "\n" << first;
    EXPECT_NE(first.find("\r\nConnection: " + std::string(c.connection) + "\r\n"), std::string::npos) << c.name << "\n"
                                                                                                      << first;
    EXPECT_NE(first.find("\r\nContent-Length: 13\r\n"), std::string::npos) << c.name << "\n" << first;
    EXPECT_NE(exchange.received.find("\r\n\r\npath=/a body="), std::string::npos) << c.name;
  }

  const test::Exchange pieces =
      test::SendAndReadUntilClosed(port_, "GET /pieces HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_NE(pieces.received.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << pieces.received;
  EXPECT_TRUE(pieces.received.ends_with("\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n")) << pieces.received;
}

// Reads from `fd` until `text` has arrived (or the connection ends); what came.
std::string ReadUntil(int fd, const std::string& text) {
  std::string received;
  char buffer[4096];
  while (received.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

TEST_F(HostileClientsTest, HeadsBeyondTheirBoundsAreRefusedWith431) {
  Start(2);
  std::string many = "GET /many HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 64; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  const std::string cases[] = {
      "GET /long HTTP/1.1\r\nHost: localhost\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n",
      // Never ended, and longer than any head may be.
      "GET /endless HTTP/1.1\r\nX-Long: " + std::string(20000, 'a'),
      many + "\r\n",
  };
  for (const std::string& raw : cases) {
    const test::Exchange exchange = test::SendAndReadUntilClosed(port_, raw);
    EXPECT_EQ(exchange.received.rfind("HTTP/1.1 431 ", 0), 0u) << exchange.received.substr(0, 200);
    EXPECT_TRUE(exchange.closed_by_server);
  }
  EXPECT_EQ(Seen(), std::vector<std::string>{});
}

// A client that asks before it sends its body gets "100 Continue" once the handler reads it; a
// kept-alive connection's next request is answered whether it comes at once or in pieces later.
TEST_F(HostileClientsTest, ABodyWaitingForContinueAndANextRequestInPiecesAreAnswered) {
  Start(2);
  const int fd = test::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /asked HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string interim = ReadUntil(fd, "\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(fd, "abc", 3, MSG_NOSIGNAL);
  EXPECT_NE(ReadUntil(fd, "body=abc").find("\r\n\r\npath=/asked body=abc"), std::string::npos);

  // In pieces a while apart, so that the connection has gone back to waiting in between.
  for (const char* piece : {"GET /later HTTP/1.1\r\nHo", "st: localhost\r\nConn", "ection: close\r\n\r\n"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::send(fd, piece, std::strlen(piece), MSG_NOSIGNAL);
  }
  EXPECT_NE(ReadUntil(fd, "path=/later body=").find("HTTP/1.1 200 OK"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"/asked", "/later"}));
}

TEST(RequestHeadChecks, DecodesOnceAndRefusesANul) {
  const struct {
    const char* raw;
    std::optional<std::string> decoded;
  } cases[] = {
      {"/plain.htm", "/plain.htm"}, {"/%41%6a%6A", "/Ajj"},   {"/%2e%2e/x", "/../x"},
      {"/100%", "/100%"},           {"/%4", "/%4"},           {"/%g1", "/%g1"},
      {"/%0D%0A", "/\r\n"},         {"/a%00b", std::nullopt}, {"/%00", std::nullopt},
      {"/%2500", "/%00"},           {"/a+b", "/a+b"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::DecodeRequestPath(c.raw), c.decoded) << c.raw;
}

// Connections that never finish their head hold no serving thread: a crowd of them, far more
// than the server's threads, leaves a normal client its answer, and none of them is dropped
// while the server has room for them.
TEST_F(HostileClientsTest, AThousandUnfinishedHeadsLeaveANormalClientItsAnswer) {
  http::ServerOptions options{0, 4, ""};
  options.head_timeout = std::chrono::minutes(2);
  Start(options);
  // Far inside the head timeout that would drop the slow connections.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  constexpr int kSlow = 1000;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = ConnectBefore(port_, deadline);
    ASSERT_GE(fd, 0) << "connection " << i << " not accepted in time";
    slow.push_back(fd);
    const std::string start = "GET /slow HTTP/1.1\r\nHo";
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  }
  EXPECT_TRUE(AnswersNormally(ConnectBefore(port_, deadline)));
  int closed = 0;
  for (const int fd : slow) {
    if (IsClosedByServer(fd)) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 0) << "the server had given up slow connections before the normal client was answered";
  EXPECT_EQ(Seen(), std::vector<std::string>{"/normal"});
}

// A head that keeps trickling a byte at a time is dropped once its time from its first byte is
// up: each byte does not buy it more. A head that is whole in time is answered.
TEST_F(HostileClientsTest, AHeadThatTricklesIsDroppedWhenItsTimeIsUp) {
  http::ServerOptions options{0, 2, ""};
  options.head_timeout = std::chrono::milliseconds(300);
  Start(options);
  const int fd = test::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string start = "GET /slow HTTP/1.1\r\nX-";
  ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  // Far more bytes, a short while apart, than the head's time lasts; the wait is for the drop.
  bool dropped = false;
  for (int sent = 0; sent < 2000 && !dropped; ++sent) {
    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) {
      dropped = true;
      break;
    }
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    dropped = ::poll(&entry, 1, 10) > 0 && IsClosedByServer(fd);
  }
  ::close(fd);
  EXPECT_TRUE(dropped) << "a trickling head was never dropped";
  EXPECT_TRUE(AnswersNormally(test::ConnectLoopback(port_)));
  EXPECT_EQ(Seen(), std::vector<std::string>{"/normal"});
}

// With every place taken by slow heads, a new client takes the place of the one that has waited
// longest: the slow connections cannot keep a normal client out, however many there are.
TEST_F(HostileClientsTest, AServerFullOfSlowHeadsDropsTheOldestForANewClient) {
  http::ServerOptions options{0, 2, ""};
  options.max_connections = 20;
  options.head_timeout = std::chrono::minutes(2);
  Start(options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    const int fd = ConnectBefore(port_, deadline);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    const std::string start = "GET /slow HTTP/1.1\r\nHo";
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  }
  EXPECT_TRUE(AnswersNormally(ConnectBefore(port_, deadline)));
  // Blocking until the server closes it (a reset when the server had not read its bytes yet):
  // it was dropped before the answer was sent.
  char byte = 0;
  const ssize_t got = ::recv(slow[0], &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "the oldest slow connection was kept";
  for (size_t i = 1; i < slow.size(); ++i)
    EXPECT_FALSE(IsClosedByServer(slow[i])) << "slow connection " << i << " was dropped out of turn";
  for (const int fd : slow) ::close(fd);
  EXPECT_EQ(Seen(), std::vector<std::string>{"/normal"});
}

}  // namespace
}  // namespace kestrune
