// The local server's HTTP layer beside clients that trickle their heads: a normal client's
// answer time with 1,000 and 5,000 connections that send a header byte every 5 s (reconnecting
// when the server drops them), against the same client with no such connections, in one run.
// Prints times and ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_server.h"
#include "server/local_server_module.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kestrune;

int Connect(int port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that each send "GET / HTTP/1.1\r\nX" and then one byte every 5 s, forever; one
// dropped by the server is opened again.
class Tricklers {
 public:
  Tricklers(int port, int count) : port_(port), fds_(static_cast<size_t>(count), -1) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds_.size(); ++i) Open(i);
    thread_ = std::thread([this] { Run(); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_)
      if (fd >= 0) ::close(fd);
    ::close(epoll_);
  }
  int reopened() const { return reopened_; }

 private:
  void Open(size_t i) {
    const int fd = Connect(port_, false);
    fds_[i] = fd;
    if (fd < 0) return;
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLRDHUP | EPOLLIN;
    event.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void Run() {
    std::vector<bool> started(fds_.size(), false);
    auto next_byte = Clock::now() + std::chrono::seconds(5);
    epoll_event events[512];
    while (!stop_) {
      const int count = ::epoll_wait(epoll_, events, 512, 100);
      for (int e = 0; e < count; ++e) {
        const size_t i = events[e].data.u64;
        const int fd = fds_[i];
        if (fd < 0) continue;
        if (events[e].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLIN)) {
          ::close(fd);
          started[i] = false;
          ++reopened_;
          Open(i);
          continue;
        }
        if (!started[i] && (events[e].events & EPOLLOUT)) {
          static const std::string start = "GET /slow HTTP/1.1\r\nX";
          ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
          started[i] = true;
          epoll_event event{};
          event.events = EPOLLRDHUP | EPOLLIN;
          event.data.u64 = i;
          ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
        }
      }
      if (Clock::now() >= next_byte) {
        for (size_t i = 0; i < fds_.size(); ++i)
          if (fds_[i] >= 0 && started[i]) ::send(fds_[i], "x", 1, MSG_NOSIGNAL);
        next_byte += std::chrono::seconds(5);
      }
    }
  }

  int port_;
  std::vector<int> fds_;
  int epoll_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// The time of one whole request and answer on a new connection, in seconds; -1 when unanswered.
double NormalRequest(int port) {
  const auto start = Clock::now();
  const int fd = Connect(port, true);
  if (fd < 0) return -1;
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string request = "GET /normal HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[1024];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The slowest of several normal requests, a moment apart.
double WorstOf(int port, int rounds) {
  double worst = 0;
  for (int i = 0; i < rounds; ++i) {
    const double took = NormalRequest(port);
    if (took < 0) return -1;
    worst = std::max(worst, took);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return worst;
}

}  // namespace

int main() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::unique_ptr<http::Server> server =
      http::StartServer({0, kLocalServerConnectionThreads, std::string(kLocalServerSoftware)},
                        [](http::Request&, http::Response& response) {
                          response.Start(200, {{"Content-Type", "text/plain"}}, 2);
                          response.Write("ok");
                        });
  const int port = server->Port();
  constexpr int kRounds = 20;
  const double alone = WorstOf(port, kRounds);
  std::printf("normal client alone: slowest of %d answers %.2f ms\n", kRounds, alone * 1e3);
  for (const int count : {1000, 5000}) {
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(count) * 2 + 256 > limit.rlim_cur) {
      std::printf("%d trickling clients: skipped, the descriptor limit is %llu\n", count,
                  static_cast<unsigned long long>(limit.rlim_cur));
      continue;
    }
    Tricklers tricklers(port, count);
    // Long enough for every trickler to be connected and to send a byte or two.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    const double beside = WorstOf(port, kRounds);
    if (beside < 0) {
      std::printf("%d trickling clients: the normal client was not answered\n", count);
      continue;
    }
    std::printf("%d trickling clients: slowest of %d answers %.2f ms, alone %.2f ms, ratio %.1f (%d reconnections)\n",
                count, kRounds, beside * 1e3, alone * 1e3, beside / alone, tricklers.reopened());
  }
  server->Stop();
  return 0;
}
