// Unix-domain stream sockets over POSIX: non-blocking descriptors, poll with deadlines,
// MSG_NOSIGNAL writes.
#include "platform/os/socket/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/error.h"
#include "base/text.h"

namespace kestrune::os {

// Rounds the time left up, so a deadline 0.4 ms away gives 1 rather than 0 and poll does not
// return before it; a passed deadline gives 0, and a wait longer than INT_MAX milliseconds is
// clamped because poll takes an int.
int MillisecondsUntil(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

namespace {

// Builds a socket-file address. The path must leave room for the terminating zero, so at most
// sizeof sun_path - 1 bytes fit; the zero-initialized struct supplies that terminator.
sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    throw Error("socket path is empty or longer than " + std::to_string(sizeof address.sun_path - 1) +
                " bytes: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Close-on-exec keeps the descriptor out of programs this process starts; only listeners created
// in Mode::kBlocking pass false.
UniqueFd NewSocket(bool non_blocking = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) ThrowSystemError("socket", errno);
  return UniqueFd(fd);
}

// Polls one descriptor; returns the revents, 0 on time-out. Retries on EINTR with the same deadline.
short PollOne(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, MillisecondsUntil(deadline));
    if (ready > 0) return entry.revents;
    if (ready == 0) {
      // A time-out counts only once the steady clock shows the deadline has passed; otherwise the
      // loop polls again for what is left.
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    // After EINTR the loop recomputes the time left from the same deadline, so signals never
    // lengthen the wait.
    if (errno != EINTR) ThrowSystemError("poll", errno);
  }
}

}  // namespace

UnixStream::UnixStream(UniqueFd fd) : fd_(std::move(fd)) {}

UnixStream UnixStream::Connect(const std::string& path) {
  sockaddr_un address = AddressOf(path);
  UniqueFd fd = NewSocket();
  // A Unix-domain connect to a listening socket completes at once (the backlog takes it) or
  // fails with EAGAIN when the backlog is full.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    ThrowSystemError("connect to " + path, errno);
  return UnixStream(std::move(fd));
}

// Both ends are non-blocking and close-on-exec, like the streams from Connect and Accept, so every
// UnixStream method sees the same descriptor mode.
std::pair<UnixStream, UnixStream> UnixStream::Pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
    ThrowSystemError("socketpair", errno);
  return {UnixStream(UniqueFd(fds[0])), UnixStream(UniqueFd(fds[1]))};
}

size_t UnixStream::WriteSome(const void* data, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT
    // keeps this one call from blocking even on a descriptor opened in blocking mode.
    ssize_t sent = ::send(fd_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ThrowSystemError("", errno);
  }
}

// Alternates sends and waits for room. For example, if the first send takes 60000 of 100000 bytes,
// the view shrinks to 40000; when a later send returns 0, poll waits for POLLOUT until the
// deadline.
void UnixStream::WriteAll(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    size_t sent = WriteSome(bytes.data(), bytes.size());
    if (sent > 0) {
      bytes.remove_prefix(sent);
      continue;
    }
    short revents = PollOne(fd_.get(), POLLOUT, deadline);
    if (revents == 0) throw Error("timed out writing to a local socket");
    // POLLHUP alone is not checked here: the next send reports the closed peer itself.
    if (revents & (POLLERR | POLLNVAL)) ThrowSystemError("", EPIPE);
  }
}

ReadResult UnixStream::Read(void* buffer, size_t capacity, Deadline deadline) {
  for (;;) {
    // Tries the read before polling, so bytes already buffered come back without a wait.
    ssize_t got = ::recv(fd_.get(), buffer, capacity, MSG_DONTWAIT);
    if (got > 0) return {ReadStatus::kData, static_cast<size_t>(got)};
    if (got == 0) return {ReadStatus::kClosed, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowSystemError("", errno);
    short revents = PollOne(fd_.get(), POLLIN, deadline);
    // A time-out is a result here, not an exception as in WriteAll.
    if (revents == 0) return {ReadStatus::kTimedOut, 0};
    // POLLHUP/POLLERR: the next recv reports the end or the error.
  }
}

IoReadiness UnixStream::Wait(bool want_write, Deadline deadline) {
  short events = POLLIN | (want_write ? POLLOUT : 0);
  short revents = PollOne(fd_.get(), events, deadline);
  IoReadiness readiness;
  // A hang-up or an error shows as readable: the read that follows reports it.
  readiness.readable = (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  readiness.writable = (revents & POLLOUT) != 0;
  return readiness;
}

// SO_PEERCRED gives the peer's credentials as they were when the connection was made, or when the
// pair was created for Pair.
PeerCredentials UnixStream::Peer() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    ThrowSystemError("SO_PEERCRED", errno);
  return {credentials.pid, credentials.uid, credentials.gid};
}

// shutdown, unlike Close, keeps the descriptor number open, so another thread still using it is
// not left with a closed or reused number.
void UnixStream::Shutdown() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
  if (this != &other) {
    // Removes this listener's own socket file before taking over the other's; clearing other.path_
    // keeps the moved-from object's destructor from removing the file that this object now owns.
    Unlink();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

UnixListener UnixListener::Create(const std::string& folder, const std::string& name, int backlog, Mode mode) {
  const std::string path = WithTrailingSlash(folder) + name;
  sockaddr_un address = AddressOf(path);
  UniqueFd fd = NewSocket(mode == Mode::kNonBlocking);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    ThrowSystemError("bind " + path, errno);
  UnixListener listener;
  // fd_ and path_ are stored before listen, so if listen throws, the listener's destructor removes
  // the file that bind just created.
  listener.fd_ = std::move(fd);
  listener.path_ = path;
  if (::listen(listener.fd_.get(), backlog) != 0) ThrowSystemError("listen " + path, errno);
  return listener;
}

UnixStream UnixListener::Accept(Deadline deadline, const WakeSignal* stop) {
  for (;;) {
    // Poll first so that a blocking listener never blocks past the deadline.
    pollfd entries[2] = {{fd_.get(), POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    const int ready = ::poll(entries, stop ? 2 : 1, MillisecondsUntil(deadline));
    if (ready < 0) {
      if (errno != EINTR) ThrowSystemError("poll", errno);
      continue;
    }
    // A raised stop wins over a connection that is waiting at the same time.
    if (stop && entries[1].revents != 0) return UnixStream();
    if (ready == 0) {
      if (Clock::now() >= deadline) return UnixStream();
      continue;
    }
    // accept4 makes every accepted stream non-blocking, whatever the listener's mode. EAGAIN or
    // ECONNABORTED, for example when the client went away after poll saw it, leads back to the
    // poll.
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return UnixStream(UniqueFd(fd));
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK)
      ThrowSystemError("accept", errno);
  }
}

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) ThrowSystemError("eventfd", errno);
}

// Raise may be called more than once; the result of write is not checked.
void WakeSignal::Raise() {
  const uint64_t one = 1;
  // The counter is never read: once raised, the descriptor stays readable.
  [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

// Only the stored path is removed, and only once: clearing it makes later calls and the destructor
// do nothing, and the result of unlink is not checked.
void UnixListener::Unlink() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

}  // namespace kestrune::os
