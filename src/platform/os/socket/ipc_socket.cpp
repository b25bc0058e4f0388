// Comparing a socket peer's user with ours.
#include "platform/os/socket/ipc_socket.h"

#include <unistd.h>

namespace kestrune::os {

bool PeerRunsAsCurrentUser(const PeerCredentials& peer) { return peer.uid == ::geteuid() || peer.uid == ::getuid(); }

}  // namespace kestrune::os
