// Whether the peer of a connected socket has gone, seen without reading from the socket: for a
// server that waits on something else (PHP) while its client may leave.
#pragma once

#include "platform/os/socket/unix_socket.h"

namespace kestrune::os {

// True once the peer has closed or reset its side of `socket_fd`. Reads nothing and never waits.
bool PeerHasGone(int socket_fd);

enum class WatchedWait { kReadable, kPeerGone, kTimedOut };

// Waits until `fd` can be read or `deadline` passes, and ends early with kPeerGone when the peer
// of `watched_socket_fd` goes first.
WatchedWait WaitReadableWhilePeerStays(int fd, int watched_socket_fd, Deadline deadline);

}  // namespace kestrune::os
