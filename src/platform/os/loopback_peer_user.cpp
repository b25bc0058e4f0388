/*
 * Finds the user id that owns the other end of a local TCP connection by asking the kernel's
 * socket-diagnostics netlink interface. It reads both addresses of the connected socket and builds
 * one inet_diag request naming the peer's socket, with the endpoints swapped. It sends the request
 * over a short-lived netlink socket and takes the uid from the first reply message. Every failure
 * along the way gives nullopt rather than an error.
 */
#include "platform/os/loopback_peer_user.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/os/unique_fd.h"

namespace kestrune::os {
namespace {

// Fills `address` (four 32-bit words, network order) and `port` (network order) from a socket
// address of `family`; false for another family.
bool Endpoint(const sockaddr_storage& from, int family, __be32 (&address)[4], __be16& port) {
  // False when the address's family differs from the local socket's, for example an IPv4 peer seen
  // from an IPv6 socket. Any other family is read as IPv6; the caller passes only AF_INET or
  // AF_INET6.
  if (from.ss_family != family) return false;
  if (family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    // An IPv4 address fills only the first word; the other three stay zero from the
    // zero-initialised query.
    std::memcpy(address, &in.sin_addr, sizeof in.sin_addr);
    port = in.sin_port;
    return true;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
  std::memcpy(address, &in6.sin6_addr, sizeof in6.sin6_addr);
  port = in6.sin6_port;
  return true;
}

}  // namespace

std::optional<uid_t> LoopbackPeerUser(int socket_fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  length = sizeof peer;
  if (::getpeername(socket_fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
  const int family = local.ss_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = static_cast<__u8>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the socket is matched in any TCP state.
  query.request.idiag_states = ~0U;
  // The peer's socket: its own end is our peer, its far end is us.
  if (!Endpoint(peer, family, query.request.id.idiag_src, query.request.id.idiag_sport) ||
      !Endpoint(local, family, query.request.id.idiag_dst, query.request.id.idiag_dport))
    return std::nullopt;
  // With no cookie, the kernel has to find the socket by its addresses and ports alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query))
    return std::nullopt;
  // The alignment lets the start of the buffer be read as an nlmsghdr.
  alignas(nlmsghdr) char answer[1024];
  // The kernel answers before sendto returns.
  const ssize_t got = ::recv(diag.get(), answer, sizeof answer, MSG_DONTWAIT);
  // A reply shorter than a header plus one inet_diag_msg cannot carry a uid.
  if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // The declared length must fit in the bytes received and hold a whole inet_diag_msg, so the read
  // below stays inside the buffer; other message types are refused.
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len > static_cast<size_t>(got) ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // Only the first message of the reply is read.
  return static_cast<uid_t>(message->idiag_uid);
}

}  // namespace kestrune::os
