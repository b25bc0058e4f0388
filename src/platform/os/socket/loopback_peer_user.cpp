/*
 * Finds the user of the TCP socket at the other end of a loopback connection with one netlink
 * sock_diag query. Endpoint turns each address and port into the kernel's byte order.
 * LoopbackPeerUser names the peer's socket by its four endpoint fields and reads the owner uid
 * from the first reply. LoopbackPeerIsAnotherUser compares that uid with the effective one.
 */
#include "platform/os/socket/loopback_peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/os/files/unique_fd.h"

namespace kestrune::os {
namespace {

// Fills `address` (four 32-bit words) and `port` (network order, as the kernel wants them) from
// numeric text; false when the text is no address of `family`.
bool Endpoint(std::string_view text, int port_number, int family, __be32 (&address)[4], __be16& port) {
  // The 64-byte bound keeps the copy short; inet_pton needs a NUL-terminated string, hence the
  // copy.
  if (port_number <= 0 || port_number > 65535 || text.size() >= 64) return false;
  const std::string copy(text);
  port = htons(static_cast<uint16_t>(port_number));
  // For AF_INET only the first word is written; the rest stay zero from the query's value
  // initialization.
  return ::inet_pton(family, copy.c_str(), address) == 1;
}

}  // namespace

std::optional<uid_t> LoopbackPeerUser(std::string_view local_address, int local_port, std::string_view peer_address,
                                      int peer_port) {
  const int family = local_address.find(':') == std::string_view::npos ? AF_INET : AF_INET6;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = static_cast<__u8>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is matched, not only established connections.
  query.request.idiag_states = ~0U;
  // The peer's socket: its own end is our peer, its far end is us.
  if (!Endpoint(peer_address, peer_port, family, query.request.id.idiag_src, query.request.id.idiag_sport) ||
      !Endpoint(local_address, local_port, family, query.request.id.idiag_dst, query.request.id.idiag_dport))
    return std::nullopt;
  // With no cookie, the kernel finds the socket by addresses and ports alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query))
    return std::nullopt;
  alignas(nlmsghdr) char answer[1024];
  // The kernel answers before sendto returns.
  const ssize_t got = ::recv(diag.get(), answer, sizeof answer, MSG_DONTWAIT);
  // A reply too short for one inet_diag_msg, or no reply yet, gives nullopt; an error reply is
  // caught by the type check below.
  if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len > static_cast<size_t>(got) ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return static_cast<uid_t>(message->idiag_uid);
}

std::optional<bool> LoopbackPeerIsAnotherUser(std::string_view local_address, int local_port,
                                              std::string_view peer_address, int peer_port) {
  const std::optional<uid_t> user = LoopbackPeerUser(local_address, local_port, peer_address, peer_port);
  if (!user) return std::nullopt;
  return *user != ::geteuid();
}

}  // namespace kestrune::os
