// Who may speak to the IPC socket: a peer's credentials compared with this process's user.
#pragma once

#include "platform/os/socket/unix_socket.h"

namespace kestrune::os {

// True when the connected peer (SO_PEERCRED) runs under this process's real or effective user.
bool PeerRunsAsCurrentUser(const PeerCredentials& peer);

}  // namespace kestrune::os
