// A long answer from another web site on loopback, fetched directly (the anchor) and through
// the internal host's endpoint as the engine's proxy, in the same run: the time to the first
// byte of the body, the time to the last, and how far the process's peak resident size grows
// while it comes. A slow reader follows, whose answer the endpoint must not take in ahead of it.
//   bench_endpoint_forward_bench [MiB, default 300] [rounds, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/internal_host_endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kestrune;

// A web site that answers every request with `size` bytes, as fast as its client takes them.
class LongAnswerSite {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, which getsockname reads back; it
  // then serves from a thread of its own. piece_ is one MiB of filler, sent again and again.
  explicit LongAnswerSite(uint64_t size) : size_(size), piece_(1 << 20, 'x') {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ and shutting the listener down makes the blocked accept4 fail, so Serve returns
  // and the join completes.
  ~LongAnswerSite() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Each connection gets a detached thread, so several clients are served at once. The request
      // head is read up to its blank line and otherwise ignored, and every request gets the same
      // answer.
      std::thread([this, fd] {
        std::string head;
        char buffer[4096];
        for (ssize_t got;
             head.find("\r\n\r\n") == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
          head.append(buffer, static_cast<size_t>(got));
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size_) +
            "\r\nConnection: close\r\n\r\n";
        bool ok = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
        // send may take less than asked, and sent advances only by what was taken. The next call
        // sends from the start of piece_ again, which gives the same bytes since all of them are
        // filler.
        for (uint64_t sent = 0; ok && sent < size_;) {
          const ssize_t got = ::send(
              fd, piece_.data(), static_cast<size_t>(std::min<uint64_t>(piece_.size(), size_ - sent)), MSG_NOSIGNAL);
          ok = got > 0;
          if (ok) sent += static_cast<uint64_t>(got);
        }
        ::close(fd);
      }).detach();
    }
  }

  uint64_t size_;
  std::string piece_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Returns the number after the first line of /proc/self/status that starts with field, in kB as
// the kernel reports it. atol skips the spaces and stops at " kB"; a field not found gives 0.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// Forgets the peak resident size so far: from here VmHWM counts anew.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Fetch {
  double first_byte_ms = 0;
  double last_byte_ms = 0;
  double peak_growth_mb = 0;
  uint64_t bytes = 0;
};

// Fetches with `request` on a connection to `port`, reading at full speed (or `pause_every`
// bytes at a time with a pause between, for a slow reader).
Fetch Get(uint16_t port, const std::string& request, uint64_t size, int pause_ms = 0) {
  // The peak is reset before the baseline is read, so VmHWM afterwards counts only what this fetch
  // adds over the current resident size.
  ResetPeak();
  const long base_kb = StatusKb("VmRSS:");
  Fetch fetch;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::fprintf(stderr, "cannot send the request\n");
    std::exit(1);
  }
  std::vector<char> buffer(256 * 1024);
  std::string head;
  bool in_body = false;
  // Reads until size body bytes have come or the peer closes; a short answer ends the program
  // below.
  while (fetch.bytes < size) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    size_t body_start = 0;
    if (!in_body) {
      head.append(buffer.data(), static_cast<size_t>(got));
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      // All body bytes in head come from this recv, since an earlier one would already have shown
      // the blank line. Example: got is 300 and head grows from 100 to 400 bytes with the blank
      // line ending at 254, so 146 body bytes are here and body_start is 154.
      body_start = static_cast<size_t>(got) - (head.size() - end - 4);
    }
    const uint64_t count = static_cast<uint64_t>(got) - body_start;
    // The first byte is timed when the first body byte arrives, not when the head does.
    if (count > 0 && fetch.bytes == 0)
      fetch.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    fetch.bytes += count;
    // One sleep per recv of up to 256 KiB, so a slow reader takes at most 256 KiB per pause.
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  fetch.last_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(fd);
  // Growth is the new high-water mark minus the starting resident size, in MiB; a mark below the
  // start is clamped to 0.
  fetch.peak_growth_mb = static_cast<double>(std::max(0L, StatusKb("VmHWM:") - base_kb)) / 1024.0;
  if (fetch.bytes != size) {
    std::fprintf(stderr, "the answer ended after %llu of %llu bytes\n", static_cast<unsigned long long>(fetch.bytes),
                 static_cast<unsigned long long>(size));
    std::exit(1);
  }
  return fetch;
}

// Cancels every request. This benchmark uses the endpoint only as a proxy to another site, so no
// request to its own host is served.
class NoHandler final : public engine::ResourceHandler {
 public:
  void StartRequest(engine::ResourceRequest, std::shared_ptr<engine::ResourceCompletion> completion) override {
    completion->Cancel();
  }
};

// Encodes three bytes at a time into four digits. A one-byte tail gives two digits and "==", a
// two-byte tail three digits and "=", so the four bytes "ab:c" end in two digits and "==".
std::string Base64(const std::string& text) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(text[i]) << 16;
    if (i + 1 < text.size()) group |= static_cast<uint8_t>(text[i + 1]) << 8;
    if (i + 2 < text.size()) group |= static_cast<uint8_t>(text[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < text.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// Takes the middle value after sorting; with an even count it takes the upper of the two middle
// ones, index 2 of 4.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const uint64_t size = mib << 20;
  LongAnswerSite site(size);
  engine::InternalHostEndpoint endpoint("kestrune.invalid", std::make_shared<NoHandler>());
  // The endpoint's own user and secret become HTTP Basic credentials, and the proxy request names
  // the target in absolute form.
  const std::string authorization = "Basic " + Base64(endpoint.user() + ":" + endpoint.secret());
  const std::string target = "127.0.0.1:" + std::to_string(site.port());
  const std::string direct_request = "GET /big HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  const std::string proxy_request = "GET http://" + target + "/big HTTP/1.1\r\nHost: " + target +
                                    "\r\nProxy-Authorization: " + authorization + "\r\n\r\n";

  // Index 0 holds direct fetches and index 1 those through the endpoint. Each round does both, one
  // after the other, so both see the same state of the machine.
  std::vector<double> first[2], last[2], peak[2];
  for (int round = 0; round < rounds; ++round) {
    for (int through = 0; through < 2; ++through) {
      const Fetch fetch = through ? Get(endpoint.port(), proxy_request, size) : Get(site.port(), direct_request, size);
      first[through].push_back(fetch.first_byte_ms);
      last[through].push_back(fetch.last_byte_ms);
      peak[through].push_back(fetch.peak_growth_mb);
    }
  }
  std::printf("A %llu MiB answer from a loopback site, median of %d rounds\n", static_cast<unsigned long long>(mib),
              rounds);
  std::printf("%-22s %12s %14s %8s\n", "", "direct", "endpoint", "ratio");
  const double first_direct = Median(first[0]), first_endpoint = Median(first[1]);
  // The goal allows the endpoint 20% more than direct plus one millisecond, so a direct 2 ms
  // allows up to 3.4 ms.
  std::printf("%-22s %10.3f ms %11.3f ms %7.2fx (goal: within 1.2x + 1 ms: %s)\n", "first byte", first_direct,
              first_endpoint, first_endpoint / first_direct,
              first_endpoint <= 1.2 * first_direct + 1.0 ? "met" : "missed");
  std::printf("%-22s %10.1f ms %11.1f ms %7.2fx\n", "last byte", Median(last[0]), Median(last[1]),
              Median(last[1]) / Median(last[0]));
  const double peak_direct = Median(peak[0]), peak_endpoint = Median(peak[1]);
  // One MB is added to both growths before dividing, so a direct growth near zero does not blow
  // the ratio up. The last figure is the endpoint's growth as a share of the answer size.
  std::printf("%-22s %10.1f MB %11.1f MB %7.2fx (of the answer: %.1f%%)\n", "peak resident growth", peak_direct,
              peak_endpoint, (peak_endpoint + 1.0) / (peak_direct + 1.0),
              100.0 * peak_endpoint / static_cast<double>(mib));

  // A reader that takes at most 256 KiB every 2 ms: the endpoint holds the site up instead of taking
  // the answer in ahead of it.
  const uint64_t slow_size = std::min<uint64_t>(size, uint64_t{64} << 20);
  // A second site whose answer is capped at 64 MiB. At 256 KiB per 2 ms pause, 64 MiB already
  // takes 256 pauses, about half a second.
  LongAnswerSite slow_site(slow_size);
  const std::string slow_target = "127.0.0.1:" + std::to_string(slow_site.port());
  const Fetch slow_direct =
      Get(slow_site.port(), "GET /big HTTP/1.1\r\nHost: " + slow_target + "\r\n\r\n", slow_size, 2);
  const Fetch slow_endpoint = Get(endpoint.port(),
                                  "GET http://" + slow_target + "/big HTTP/1.1\r\nHost: " + slow_target +
                                      "\r\nProxy-Authorization: " + authorization + "\r\n\r\n",
                                  slow_size, 2);
  std::printf("slow reader, %llu MiB: peak resident growth %.1f MB direct, %.1f MB through the endpoint (%.2fx)\n",
              static_cast<unsigned long long>(slow_size >> 20), slow_direct.peak_growth_mb,
              slow_endpoint.peak_growth_mb, (slow_endpoint.peak_growth_mb + 1.0) / (slow_direct.peak_growth_mb + 1.0));
  return 0;
}
