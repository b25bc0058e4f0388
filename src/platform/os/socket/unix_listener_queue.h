// How many connections wait in a listening Unix socket's queue, and whose they are, asked of the
// kernel's socket diagnostics. Lets the owner of a listener that it hands to another process make
// sure that the only connections waiting there are its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/files/unique_fd.h"

namespace kestrune::os {

// The connections not yet accepted on the listening socket `listener_fd`; empty when the kernel
// cannot tell (socket diagnostics missing).
std::optional<size_t> PendingConnectionCount(int listener_fd);
// The inode numbers of the sockets that made the connections waiting there (what fstat of the
// connecting side's descriptor gives), in queue order; empty when the kernel cannot tell.
std::optional<std::vector<uint64_t>> PendingConnectionPeers(int listener_fd);
// The inode number of a socket's descriptor, as PendingConnectionPeers names it; 0 when unknown.
uint64_t SocketInode(int fd);
// The inode number of the socket at the other end of the connected socket `fd` (what the
// process that accepted the connection holds); 0 when the kernel cannot tell.
uint64_t ConnectedPeerInode(int fd);

// Holds a file by its path (O_PATH, links not followed), to tell later whether the file still
// has a name anywhere: a socket file removed by its owner and linked by nobody else has none.
class FileNameWatch {
 public:
  explicit FileNameWatch(const std::string& path);
  // True once the file has no name left (link count 0); false when it has one, or could not be
  // opened or asked.
  bool Unnamed() const;

 private:
  UniqueFd fd_;
};

}  // namespace kestrune::os
