// A small HTTP server on 127.0.0.1 for end-to-end tests: it serves fixed pages (an outside site
// as far as the shell is concerned) and keeps the bodies of the POSTs it receives. One request
// per connection, answered with "Connection: close".
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

// One server thread accepts connections and answers each in turn. Tests configure routes and read
// the records from their own thread, and both sides share the maps and lists under mutex_.
class LoopbackHttpServer {
 public:
  // path -> HTML body.
  explicit LoopbackHttpServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    // SOCK_CLOEXEC keeps the listener out of any process a test execs.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one; getsockname reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // On any failure the constructor returns with port_ at 0 and no thread started. The destructor
    // copes because the thread is then not joinable.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackHttpServer() {
    // Serve checks stop_ after each 50 ms poll or finished answer. A request that is still being
    // read can delay the join by up to 5 s.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }

  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // path answers with this content type and these extra header lines ("Name: value\r\n" each).
  void SetContentType(const std::string& path, const std::string& content_type, const std::string& headers = "") {
    std::lock_guard lock(mutex_);
    // A second call for the same path replaces the earlier type and headers.
    content_types_[path] = {content_type, headers};
  }
  // path answers 302 to location.
  void Redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mutex_);
    redirects_[path] = location;
  }
  // path answers 401 with a Basic challenge until a request carries "user:password".
  void RequireBasicAuth(const std::string& path, const std::string& user_password) {
    std::lock_guard lock(mutex_);
    // Stored lowercased because Answer compares against the lowercased header block. For example,
    // "u:p" encodes to "dTpw" and is stored as "basic dtpw".
    credentials_[path] = "basic " + LowerCase(Base64(user_password));
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      // The 50 ms timeout bounds how long a stop request waits when no client connects.
      if (poll(&ready, 1, 50) != 1) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Connections are served one at a time, so a slow client holds up every later one.
      Answer(client);
      close(client);
    }
  }
  // Reads until the blank line plus Content-Length bytes have arrived. Five idle seconds or more
  // than 1 MiB abandons the request with no reply.
  void Answer(int client) {
    std::string request;
    char buffer[4096];
    size_t header_end = std::string::npos;
    size_t wanted = 0;
    while (true) {
      pollfd ready{client, POLLIN, 0};
      if (poll(&ready, 1, 5000) != 1) return;
      const ssize_t got = read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
      if (request.size() > (1 << 20)) return;
      if (header_end == std::string::npos && (header_end = request.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = LowerCase(request.substr(0, header_end)).find("content-length:");
        // 15 is the length of "content-length:". With the blank line found at offset 100 and a
        // length of 5, wanted is 100 + 4 + 5 = 109.
        wanted = header_end + 4 + (at == std::string::npos ? 0 : std::stoul(request.substr(at + 15)));
      }
      if (header_end != std::string::npos && request.size() >= wanted) break;
    }
    // Without a complete header block, for example when the peer closed early, nothing is sent
    // back.
    if (header_end == std::string::npos) return;
    const size_t space = request.find(' ');
    const std::string method = request.substr(0, space);
    // "GET /a HTTP/1.1" splits into method "GET" and target "/a".
    std::string target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    // Through a proxy the request line carries the whole address.
    if (const size_t scheme = target.find("://"); scheme != std::string::npos)
      target = target.substr(target.find('/', scheme + 3));
    std::string status = "200 OK", body, content_type = "text/html", extra_headers;
    {
      std::lock_guard lock(mutex_);
      // Every request that reached this point is recorded, including those answered 401, 302 or
      // 404.
      requested_.push_back(method + " " + target);
      if (auto type = content_types_.find(target); type != content_types_.end()) {
        content_type = type->second.first;
        extra_headers = type->second.second;
      }
      // The order of precedence is the credential check, then the redirect, then POST, then the
      // page table, then 404. A POST is therefore kept whatever its path, unless that path needs
      // credentials or redirects.
      const auto needed = credentials_.find(target);
      if (needed != credentials_.end() &&
          LowerCase(request.substr(0, header_end)).find("authorization: " + needed->second + "\r\n") ==
              std::string::npos) {
        status = "401 Unauthorized";
        body = "who are you?";
        // This replaces any headers from SetContentType, whereas a redirect appends to them.
        extra_headers = "WWW-Authenticate: Basic realm=\"test realm\"\r\n";
      } else if (auto redirect = redirects_.find(target); redirect != redirects_.end()) {
        status = "302 Found";
        extra_headers += "Location: " + redirect->second + "\r\n";
      } else if (method == "POST") {
        posts_.push_back(request.substr(header_end + 4));
        body = "ok";
      } else if (auto page = pages_.find(target); page != pages_.end()) {
        body = page->second;
      } else {
        status = "404 Not Found";
        body = "missing";
      }
    }
    // Content-Length always comes from the body actually sent, and the connection is closed after
    // the answer.
    const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: " + content_type + "\r\n" + extra_headers +
                               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                               body;
    // Keeps writing after partial writes, and stops at the first error.
    for (size_t sent = 0; sent < answer.size();) {
      const ssize_t wrote = write(client, answer.data() + sent, answer.size() - sent);
      if (wrote <= 0) return;
      sent += static_cast<size_t>(wrote);
    }
  }
  static std::string LowerCase(std::string text) {
    // Only ASCII letters are lowered; no locale is involved.
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
  }

  static std::string Base64(const std::string& text) {
    // Uses the standard alphabet with '=' padding. "ab" becomes "YWI=": the group 0x616200 splits
    // into 24, 22, 8, followed by one pad.
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t at = 0; at < text.size(); at += 3) {
      const size_t left = text.size() - at;
      uint32_t group = static_cast<uint8_t>(text[at]) << 16;
      if (left > 1) group |= static_cast<uint8_t>(text[at + 1]) << 8;
      if (left > 2) group |= static_cast<uint8_t>(text[at + 2]);
      out += kDigits[(group >> 18) & 63];
      out += kDigits[(group >> 12) & 63];
      out += left > 1 ? kDigits[(group >> 6) & 63] : '=';
      out += left > 2 ? kDigits[group & 63] : '=';
    }
    return out;
  }

  // Fixed at construction; only the server thread reads it.
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::pair<std::string, std::string>> content_types_;
  std::map<std::string, std::string> credentials_;
  std::map<std::string, std::string> redirects_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> posts_;
  std::vector<std::string> requested_;
};

}  // namespace kestrune::testing
