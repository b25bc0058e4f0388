// How many connections wait in a listening Unix socket's queue, asked of the kernel's socket
// diagnostics. Lets the owner of a listener that it hands to another process make sure that the
// only connection waiting there is its own.
#pragma once

#include <cstddef>
#include <optional>

namespace kestrune::os {

// The connections not yet accepted on the listening socket `listener_fd`; empty when the kernel
// cannot tell (socket diagnostics missing).
std::optional<size_t> PendingConnectionCount(int listener_fd);

}  // namespace kestrune::os
