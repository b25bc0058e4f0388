#include "platform/os/socket/peer_departure.h"

#include <poll.h>

#include <cerrno>

namespace kestrune::os {
namespace {

// A client that half-closes or resets counts as gone: it can no longer take an answer it waits for.
constexpr short kGone = POLLRDHUP | POLLHUP | POLLERR;

}  // namespace

bool PeerHasGone(int socket_fd) {
  pollfd entry{socket_fd, POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (kGone | POLLNVAL)) != 0;
}

WatchedWait WaitReadableWhilePeerStays(int fd, int watched_socket_fd, Deadline deadline) {
  for (;;) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {watched_socket_fd, POLLRDHUP, 0}};
    const int ready = ::poll(entries, 2, MillisecondsUntil(deadline));
    // A failed wait is left to the read that follows, which reports it.
    if (ready < 0 && errno != EINTR) return WatchedWait::kReadable;
    if (ready > 0) {
      if ((entries[1].revents & (kGone | POLLNVAL)) != 0) return WatchedWait::kPeerGone;
      if (entries[0].revents != 0) return WatchedWait::kReadable;
    }
    if (ready == 0 && Clock::now() >= deadline) return WatchedWait::kTimedOut;
  }
}

}  // namespace kestrune::os
