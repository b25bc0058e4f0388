// Unix-domain stream sockets: a listening socket file in a given folder, connecting to it,
// writes that never raise SIGPIPE and reads that wait with poll until a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/os/files/unique_fd.h"
#include "platform/os/system/system_error.h"

namespace kestrune::os {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

enum class ReadStatus { kData, kTimedOut, kClosed };

struct ReadResult {
  ReadStatus status = ReadStatus::kTimedOut;
  size_t count = 0;
};

// What a wait for the socket found.
struct IoReadiness {
  bool readable = false;
  bool writable = false;
};

// A connected stream socket. Non-blocking underneath; every wait is a poll with a deadline.
class UnixStream {
 public:
  UnixStream() = default;
  explicit UnixStream(UniqueFd fd);

  // Connects to the socket file at `path`; throws Error when nobody listens there.
  static UnixStream Connect(const std::string& path);
  // Two connected ends, for tests and for in-process peers.
  static std::pair<UnixStream, UnixStream> Pair();

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // One send with MSG_NOSIGNAL; returns the bytes taken, 0 when the socket buffer is full.
  // A peer that went away raises Error (EPIPE, ECONNRESET).
  size_t WriteSome(const void* data, size_t size);
  // Writes everything or throws; waits for room until `deadline` (then throws).
  void WriteAll(std::string_view bytes, Deadline deadline);

  // Waits until bytes arrive, the peer closes, or `deadline` passes. A reset raises Error.
  ReadResult Read(void* buffer, size_t capacity, Deadline deadline);

  // Waits until the socket can be read or written (when `want_write`), or `deadline` passes.
  IoReadiness Wait(bool want_write, Deadline deadline);

  PeerCredentials Peer() const;

  // Ends both directions; a thread blocked in Read on this socket wakes up with kClosed.
  void Shutdown();
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
};

// A listening socket bound to a file in a folder. The file is removed by Unlink or at the end.
// Raised once by one thread, for good, to end the waits of others (an eventfd).
class WakeSignal {
 public:
  WakeSignal();  // throws Error when no descriptor is left
  void Raise();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class UnixListener {
 public:
  UnixListener() = default;
  // Binds `folder`/`name` (the folder must exist) and listens. Throws Error when the path is
  // too long for a socket address or the bind fails (for example when the file exists).
  // A listener handed to a child process as a descriptor should be blocking: the child's
  // accept loop expects it.
  enum class Mode { kNonBlocking, kBlocking };
  static UnixListener Create(const std::string& folder, const std::string& name, int backlog = 16,
                             Mode mode = Mode::kNonBlocking);

  UnixListener(UnixListener&&) noexcept = default;
  UnixListener& operator=(UnixListener&& other) noexcept;
  ~UnixListener() { Unlink(); }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Accepts one connection, waiting until `deadline`; an invalid stream on time-out, and at
  // once when `stop` is raised.
  UnixStream Accept(Deadline deadline, const WakeSignal* stop = nullptr);

  // Removes the socket file so no one else can connect; the socket itself stays open.
  void Unlink();
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Milliseconds from now to `deadline`, clamped to what poll accepts (0 when passed).
int MillisecondsUntil(Deadline deadline);

}  // namespace kestrune::os
