// Which user's program is at the other end of a loopback TCP connection, asked of the kernel:
// the connecting socket is on this machine, and the kernel records who made it.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kestrune::os {

// The user that made the peer socket of `socket_fd`, a connected TCP socket on a loopback
// address; nullopt when the kernel does not tell (no such socket, or the query is refused).
std::optional<uid_t> LoopbackPeerUser(int socket_fd);

}  // namespace kestrune::os
