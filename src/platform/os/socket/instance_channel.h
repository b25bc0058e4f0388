// The Unix-domain socket on which the first instance of a publication takes the command lines
// of later instances. One hand-over is one connection: a 32-bit little-endian length and the
// command line's UTF-8 bytes, answered by one byte (accepted or refused). Connections are
// served one after the other, each with a deadline, and only from a peer of the listener's uid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os/socket/unix_socket.h"

namespace kestrune::os {

// The largest command line that is carried; a longer one is refused as a whole.
constexpr size_t kMaxHandOverBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDefaultHandOverDeadline{5000};

// The bytes a sender writes for command_line; throws Error when it is too long or not UTF-8.
std::string EncodeHandOver(std::string_view command_line);
// Reads a whole frame back; throws FormatError on a short or oversize frame, a length that does
// not match, bytes that are not UTF-8 or a NUL byte.
std::string DecodeHandOver(std::string_view frame);

// Whether a peer may hand over: only a process of the same user.
bool IsPeerAllowed(const PeerCredentials& peer, uid_t own_uid);

// Takes one handed-over command line. Called on the listener's own thread, one call at a time;
// the sender gets its answer when the call returns (refused when it throws). Whoever needs the
// command line on the main thread posts it there from here.
using HandOverHandler = std::function<void(std::string command_line)>;

class InstanceListener {
 public:
  struct Options {
    std::chrono::milliseconds deadline = kDefaultHandOverDeadline;  // per connection
    uid_t allowed_uid = static_cast<uid_t>(-1);                     // -1: the process's own uid
  };

  // Removes whatever file is at socket_path (the caller holds the instance lock, so a socket
  // there is a dead instance's), binds and listens, then serves on a thread until destroyed.
  // Throws Error when the socket cannot be made.
  static std::unique_ptr<InstanceListener> Start(const std::filesystem::path& socket_path, HandOverHandler handler,
                                                 Options options);
  static std::unique_ptr<InstanceListener> Start(const std::filesystem::path& socket_path, HandOverHandler handler) {
    return Start(socket_path, std::move(handler), Options{});
  }

  // Stops the thread, closes the socket and removes its file.
  virtual ~InstanceListener() = default;

  // Connections refused so far (wrong uid, bad frame, deadline passed, handler threw).
  virtual size_t refused_count() const = 0;
};

enum class HandOverResult {
  kDelivered,   // the listener took the command line
  kNoListener,  // nobody listened on the socket until the deadline
  kRefused,     // the listener answered with a refusal, or is not of our uid
  kFailed,      // the connection broke or the deadline passed before the answer
};

// Connects to the listener at socket_path (trying again while nobody listens yet, up to the
// deadline), sends command_line and waits for the answer. Throws Error when the command line
// cannot be carried (too long, not UTF-8) or the socket path is too long.
HandOverResult HandOverCommandLine(const std::filesystem::path& socket_path, std::string_view command_line,
                                   std::chrono::milliseconds deadline = kDefaultHandOverDeadline);

}  // namespace kestrune::os
