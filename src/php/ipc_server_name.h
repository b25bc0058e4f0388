// The name of the publication's IPC server: the socket the server listens on in the run folder
// and the name the PHP processes are given to find it, made once per start.
#pragma once

#include <string>

namespace kestrune {

// "KVRShared" followed by a new GUID as 8-4-4-4-12 upper-case hexadecimal digits with dashes
// (45 characters).
std::string NewIpcServerName();

}  // namespace kestrune
