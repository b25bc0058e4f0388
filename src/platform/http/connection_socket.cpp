/*
 * Finds the descriptor of one served TCP connection by walking the process's own open descriptors
 * under /proc/self/fd and asking each socket for its local and peer address. FindConnectionSocket
 * skips entries that are not symbolic links or whose names are not plain decimal numbers. It hands
 * each remaining descriptor to Matches, which checks the local port first and then the peer's port
 * and numeric address text, both read through Describe.
 */
#include "platform/http/connection_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace kestrune::http {
namespace {

// The port of an IPv4 or IPv6 address, and the address as text; false for other families.
bool Describe(const sockaddr_storage& address, int& port, char (&text)[INET6_ADDRSTRLEN]) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    port = ntohs(in.sin_port);
    return ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = ntohs(in6.sin6_port);
    return ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr;
  }
  return false;
}

bool Matches(int fd, int local_port, std::string_view remote_address, int remote_port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char text[INET6_ADDRSTRLEN];
  int port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  // A descriptor that is not a socket fails getsockname, so files and pipes drop out before any
  // address is compared.
  if (!Describe(address, port, text) || port != local_port) return false;
  // The length is in-out and getsockname overwrote it, so it is reset before getpeername fills the
  // same buffer.
  length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  // The text comparison is exact, so the caller's address must be in inet_ntop's form, such as
  // "::1" rather than "0:0:0:0:0:0:0:1".
  return Describe(address, port, text) && port == remote_port && remote_address == text;
}

}  // namespace

int FindConnectionSocket(int local_port, std::string_view remote_address, int remote_port) {
  // The connection's 4-tuple is unique while it is served, so the first match is it.
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return -1;
  int found = -1;
  // The directory's own descriptor appears in its listing, so it is skipped and never queried as a
  // connection.
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_type != DT_LNK) continue;
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    if (Matches(static_cast<int>(fd), local_port, remote_address, remote_port)) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(folder);
  return found;
}

}  // namespace kestrune::http
