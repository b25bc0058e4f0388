// The instance socket: a listener thread that serves one connection at a time (poll with a wake
// pipe, deadline per connection, SO_PEERCRED check) and the sender's side of the exchange.
#include "platform/os/socket/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "platform/os/files/unique_fd.h"
#include "platform/os/socket/unix_socket.h"

namespace kestrune::os {
namespace {

using Clock = std::chrono::steady_clock;
// The size of the length prefix; a frame is these four bytes plus at most kMaxHandOverBytes.
constexpr size_t kHeaderBytes = 4;
constexpr char kAccepted = 1;
constexpr char kRefusedAnswer = 0;

sockaddr_un SocketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path needs room for the path and its terminating NUL, so a path of exactly
  // sizeof(sun_path) bytes is refused too.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    throw Error("the instance socket path is too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int RemainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  // Clamped at zero so that once the deadline has passed, poll only checks and returns at once.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point end) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, RemainingMs(end));
    if (ready > 0) return true;
    if (ready == 0) return false;
    // An interrupted poll is retried with the time left recomputed, so signals do not extend the
    // deadline.
    if (errno != EINTR) return false;
  }
}

bool ReadExactly(int fd, char* data, size_t size, Clock::time_point end) {
  size_t done = 0;
  while (done < size) {
    if (!WaitFor(fd, POLLIN, end)) return false;
    ssize_t got = read(fd, data + done, size - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, std::string_view bytes, Clock::time_point end) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (!WaitFor(fd, POLLOUT, end)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of raising SIGPIPE in the
    // process.
    ssize_t put = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return true;
}

bool ReadPeer(int fd, PeerCredentials& peer) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  peer = {credentials.pid, credentials.uid, credentials.gid};
  return true;
}

uint32_t FrameLength(std::string_view header) {
  ByteReader reader(header);
  uint32_t length = reader.ReadU32();
  // Checked before the buffer is resized, so a header claiming a huge length allocates nothing.
  if (length > kMaxHandOverBytes) {
    throw FormatError("handed-over command line of " + std::to_string(length) + " bytes is longer than " +
                      std::to_string(kMaxHandOverBytes));
  }
  return length;
}

void CheckCommandLineText(std::string_view text) {
  if (!IsValidUtf8(text)) throw FormatError("handed-over command line is not UTF-8");
  if (text.find('\0') != std::string_view::npos) {
    throw FormatError("handed-over command line holds a NUL byte");
  }
}

class SocketListener final : public InstanceListener {
 public:
  SocketListener(std::filesystem::path path, UniqueFd socket, WakeSignal stop, HandOverHandler handler, Options options)
      : path_(std::move(path)),
        socket_(std::move(socket)),
        stop_(std::move(stop)),
        handler_(std::move(handler)),
        options_(options) {
    // Started in the body, after every member is initialized, because Serve uses them at once.
    thread_ = std::thread([this] { Serve(); });
  }

  ~SocketListener() override {
    // Wakes Serve's poll; the join must come before socket_ is closed so the thread never polls or
    // accepts on a closed descriptor.
    stop_.Raise();
    thread_.join();
    socket_.Reset();
    unlink(path_.c_str());
  }

  size_t refused_count() const override { return refused_.load(); }

 private:
  void Serve() {
    for (;;) {
      pollfd entries[2] = {{socket_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      int ready = poll(entries, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal is checked first, so pending connections never delay shutdown.
      if (entries[1].revents != 0) return;
      if (entries[0].revents == 0) continue;
      // Non-blocking so that every read and write goes through WaitFor and the connection's
      // deadline; a failed accept is skipped.
      UniqueFd client(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.get() < 0) continue;
      // One deadline covers reading the frame, running the handler and writing the answer.
      Clock::time_point end = Clock::now() + options_.deadline;
      bool accepted = Take(client.get(), end);
      // Counted before answering, so a sender that has its answer sees the count.
      if (!accepted) refused_.fetch_add(1);
      WriteAll(client.get(), std::string_view(accepted ? &kAccepted : &kRefusedAnswer, 1), end);
    }
  }

  // Reads one hand-over and gives it to the handler; false when it is refused.
  bool Take(int fd, Clock::time_point end) {
    PeerCredentials peer;
    // The uid is checked before a byte is read, so a foreign peer's data is never looked at.
    if (!ReadPeer(fd, peer) || !IsPeerAllowed(peer, options_.allowed_uid)) return false;
    std::string frame(kHeaderBytes, '\0');
    bool accepted = false;
    try {
      if (ReadExactly(fd, frame.data(), kHeaderBytes, end)) {
        uint32_t length = FrameLength(frame);
        frame.resize(kHeaderBytes + length);
        // A timeout or early close returns false here without throwing, and counts as a refusal.
        if (ReadExactly(fd, frame.data() + kHeaderBytes, length, end)) {
          // The whole frame, header included, is decoded again, which rechecks the length and the
          // text.
          std::string command_line = DecodeHandOver(frame);
          handler_(std::move(command_line));
          accepted = true;
        }
      }
    } catch (...) {
      accepted = false;  // a bad frame or a handler that could not take the line
    }
    return accepted;
  }

  std::filesystem::path path_;
  UniqueFd socket_;
  WakeSignal stop_;
  HandOverHandler handler_;
  Options options_;
  std::atomic<size_t> refused_{0};
  std::thread thread_;
};

}  // namespace

std::string EncodeHandOver(std::string_view command_line) {
  // The size is checked first, so a too-long line is reported as such even when it is not UTF-8.
  if (command_line.size() > kMaxHandOverBytes) {
    throw Error("the command line is too long to hand over (" + std::to_string(command_line.size()) + " bytes)");
  }
  try {
    CheckCommandLineText(command_line);
  } catch (const FormatError& error) {
    throw Error(std::string("cannot hand over the command line: ") + error.what());
  }
  ByteWriter writer;
  writer.WriteU32(static_cast<uint32_t>(command_line.size()));
  writer.WriteBytes(command_line);
  // Example: "ab" gives six bytes: the 32-bit length 2 followed by 'a' and 'b'.
  return writer.Take();
}

std::string DecodeHandOver(std::string_view frame) {
  ByteReader reader(frame);
  uint32_t length = FrameLength(frame.substr(0, std::min(frame.size(), kHeaderBytes)));
  reader.Skip(kHeaderBytes);
  // Both a missing and an extra byte fail: a header of 5 with 3 bytes after it throws, as does 5
  // with 6.
  if (reader.remaining() != length) {
    throw FormatError("handed-over command line frame holds " + std::to_string(reader.remaining()) +
                      " bytes where its length says " + std::to_string(length));
  }
  std::string text = reader.ReadString(length);
  CheckCommandLineText(text);
  return text;
}

bool IsPeerAllowed(const PeerCredentials& peer, uid_t own_uid) { return peer.uid == own_uid; }

std::unique_ptr<InstanceListener> InstanceListener::Start(const std::filesystem::path& socket_path,
                                                          HandOverHandler handler, Options options) {
  sockaddr_un address = SocketAddress(socket_path);
  // The -1 default stands for the process's real uid, looked up here at start.
  if (options.allowed_uid == static_cast<uid_t>(-1)) options.allowed_uid = getuid();
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) throw Error(std::string("cannot create the instance socket: ") + std::strerror(errno));
  // A leftover file would make bind fail with EADDRINUSE; a missing one is fine.
  if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    throw Error("cannot remove the old instance socket " + socket_path.string() + ": " + std::strerror(errno));
  }
  if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(socket.get(), 16) != 0) {
    throw Error("cannot listen on " + socket_path.string() + ": " + std::strerror(errno));
  }
  // Built in a lambda so that the OnFailure guard, which unlinks socket_path, covers only the
  // WakeSignal construction.
  WakeSignal stop = [&socket_path] {
    OnFailure remove_socket([&socket_path] { unlink(socket_path.c_str()); });
    return WakeSignal();
  }();
  return std::make_unique<SocketListener>(socket_path, std::move(socket), std::move(stop), std::move(handler), options);
}

HandOverResult HandOverCommandLine(const std::filesystem::path& socket_path, std::string_view command_line,
                                   std::chrono::milliseconds deadline) {
  std::string frame = EncodeHandOver(command_line);
  sockaddr_un address = SocketAddress(socket_path);
  Clock::time_point end = Clock::now() + deadline;
  UniqueFd socket;
  for (;;) {
    socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return HandOverResult::kFailed;
    if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
    int error = errno;
    // ENOENT (no file yet), ECONNREFUSED (a file but no listener), EAGAIN (a full backlog) and
    // EINTR are retried; any other error fails at once.
    if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN && error != EINTR) {
      return HandOverResult::kFailed;
    }
    // The deadline is checked only after a failed try, so even a zero deadline makes one attempt;
    // with 20 ms pauses the default allows at most about 250 tries.
    if (Clock::now() >= end) return HandOverResult::kNoListener;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  PeerCredentials peer;
  // The same uid check as the listener's, run from this side: a listener run by another user gets
  // nothing.
  if (!ReadPeer(socket.get(), peer) || !IsPeerAllowed(peer, getuid())) return HandOverResult::kRefused;
  int flags = fcntl(socket.get(), F_GETFL);
  // Made non-blocking only after connect, so the frame and the answer both obey the deadline
  // through WaitFor.
  fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  // A listener that refuses may answer and close before the whole frame is written: its answer
  // is still read.
  bool written = WriteAll(socket.get(), frame, end);
  char answer = kRefusedAnswer;
  if (!ReadExactly(socket.get(), &answer, 1, end)) return HandOverResult::kFailed;
  // An acceptance for a frame that was not wholly written is reported as kFailed rather than
  // kDelivered.
  if (!written && answer == kAccepted) return HandOverResult::kFailed;
  return answer == kAccepted ? HandOverResult::kDelivered : HandOverResult::kRefused;
}

}  // namespace kestrune::os
