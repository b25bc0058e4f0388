// Which user's program is at the other end of a loopback TCP connection, asked of the kernel:
// the connecting socket is on this machine, and the kernel records who made it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace kestrune::os {

// The user that made the socket at `peer_address`:`peer_port` (numeric, IPv4 or IPv6) connected
// to this process's `local_address`:`local_port` on this machine; nullopt when the kernel does
// not tell (no such socket, or the query is refused).
std::optional<uid_t> LoopbackPeerUser(std::string_view local_address, int local_port, std::string_view peer_address,
                                      int peer_port);
// Whether that socket was made by another user than the one this process runs as; nullopt when
// the kernel does not tell.
std::optional<bool> LoopbackPeerIsAnotherUser(std::string_view local_address, int local_port,
                                              std::string_view peer_address, int peer_port);

}  // namespace kestrune::os
