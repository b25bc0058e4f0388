// A small HTTP/1.1 client over a loopback socket for the server tests: one request per
// connection, the answer read until the server closes or the body is complete.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace kestrune::test {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (EqualsIgnoreAsciiCase(key, name)) return value;
    return std::nullopt;
  }
};

// -1 when nothing listens there.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

inline std::string Dechunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const size_t size = std::strtoul(body.substr(at, line_end - at).c_str(), nullptr, 16);
    if (size == 0) break;
    out += body.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return out;
}

// What a client sees of a connection: every byte the server sent, and whether the server closed
// it (rather than the client's wait running out).
struct Exchange {
  std::string received;
  bool closed_by_server = false;
};

// Sends `raw` as it stands and reads until the connection ends.
inline Exchange SendAndReadUntilClosed(int port, const std::string& raw) {
  Exchange exchange;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return exchange;
  for (size_t sent = 0; sent < raw.size();) {
    const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) exchange.closed_by_server = true;
    if (n <= 0) break;
    exchange.received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return exchange;
}

// Sends `raw` as it stands (a whole request) and reads the answer. status 0: no answer.
inline HttpAnswer SendRaw(int port, const std::string& raw) {
  HttpAnswer answer;
  const std::string text = SendAndReadUntilClosed(port, raw).received;
  const size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos || text.compare(0, 5, "HTTP/") != 0) return answer;
  answer.status = std::atoi(text.c_str() + text.find(' ') + 1);
  size_t at = text.find("\r\n") + 2;
  while (at < head_end) {
    const size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) answer.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    at = end + 2;
  }
  answer.body = text.substr(head_end + 4);
  const auto encoding = answer.Header("Transfer-Encoding");
  if (encoding && EqualsIgnoreAsciiCase(*encoding, "chunked")) answer.body = Dechunk(answer.body);
  return answer;
}

inline HttpAnswer Get(int port, const std::string& target, const std::string& host = "",
                      const std::string& extra_headers = "") {
  const std::string host_line = host.empty() ? "localhost:" + std::to_string(port) : host;
  return SendRaw(
      port, "GET " + target + " HTTP/1.1\r\nHost: " + host_line + "\r\n" + extra_headers + "Connection: close\r\n\r\n");
}

}  // namespace kestrune::test
