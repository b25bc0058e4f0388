// The pending connections, counted and by their peers, from one exact NETLINK_SOCK_DIAG query for
// the socket's inode.
#include "platform/os/socket/unix_listener_queue.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/os/files/unique_fd.h"

namespace kestrune::os {
namespace {

// NLMSG_OK, without its comparison of the unsigned message length with the signed count left.
// The count stays signed so that NLMSG_NEXT past the end makes it negative, not huge.
bool MessageFits(const nlmsghdr* header, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<unsigned>(left);
}

// What the kernel tells of one listening socket: its queue length and the inode of each
// waiting connection's peer (the connecting socket).
struct ListenerQueue {
  size_t waiting = 0;
  std::vector<uint64_t> peers;
};

// Asks the kernel about the unix socket `inode` (the attributes `show` names) and hands each
// attribute of its answer to `take`; false when the kernel could not be asked or did not answer
// for that socket. `buffer` takes the answer whole.
bool VisitSocketAttributes(uint64_t inode, uint32_t show, char* buffer, size_t size,
                           const std::function<void(const rtattr*)>& take) {
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return false;

  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = ~0u;
  query.request.udiag_ino = static_cast<__u32>(inode);
  query.request.udiag_show = show;
  query.request.udiag_cookie[0] = ~0u;
  query.request.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query))
    return false;

  ssize_t got;
  do {
    got = ::recv(diag.get(), buffer, size, MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0 || static_cast<size_t>(got) > size) return false;
  auto* header = reinterpret_cast<nlmsghdr*>(buffer);
  int left = static_cast<int>(got);
  for (; MessageFits(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;  // NLMSG_ERROR and the like
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return false;
    auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
    if (message->udiag_ino != inode) continue;
    int attributes_left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    for (auto* attribute = reinterpret_cast<rtattr*>(message + 1); RTA_OK(attribute, attributes_left);
         attribute = RTA_NEXT(attribute, attributes_left))
      take(attribute);
    return true;
  }
  return false;
}

std::optional<ListenerQueue> AskListenerQueue(int listener_fd) {
  struct stat info {};
  if (::fstat(listener_fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  // Room for the peers of a full queue of the listeners this is asked about (a few hundred).
  alignas(nlmsghdr) char buffer[16384];
  std::optional<size_t> waiting;
  ListenerQueue queue;
  const bool answered = VisitSocketAttributes(
      info.st_ino, UDIAG_SHOW_RQLEN | UDIAG_SHOW_ICONS, buffer, sizeof buffer, [&](const rtattr* attribute) {
        if (attribute->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(attribute) >= sizeof(unix_diag_rqlen)) {
          unix_diag_rqlen lengths;
          std::memcpy(&lengths, RTA_DATA(attribute), sizeof lengths);
          waiting = lengths.udiag_rqueue;
        } else if (attribute->rta_type == UNIX_DIAG_ICONS) {
          const size_t count = RTA_PAYLOAD(attribute) / sizeof(__u32);
          const auto* bytes = static_cast<const char*>(RTA_DATA(attribute));
          for (size_t i = 0; i < count; ++i) {
            __u32 inode;
            std::memcpy(&inode, bytes + i * sizeof inode, sizeof inode);
            queue.peers.push_back(inode);
          }
        }
      });
  if (!answered || !waiting) return std::nullopt;
  queue.waiting = *waiting;
  return queue;
}

}  // namespace

std::optional<size_t> PendingConnectionCount(int listener_fd) {
  const std::optional<ListenerQueue> queue = AskListenerQueue(listener_fd);
  if (!queue) return std::nullopt;
  return queue->waiting;
}

std::optional<std::vector<uint64_t>> PendingConnectionPeers(int listener_fd) {
  std::optional<ListenerQueue> queue = AskListenerQueue(listener_fd);
  // Every waiting connection must be accounted for by its peer.
  if (!queue || queue->peers.size() != queue->waiting) return std::nullopt;
  return std::move(queue->peers);
}

uint64_t SocketInode(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

uint64_t ConnectedPeerInode(int fd) {
  const uint64_t inode = SocketInode(fd);
  if (inode == 0) return 0;
  alignas(nlmsghdr) char buffer[1024];
  uint64_t peer = 0;
  VisitSocketAttributes(inode, UDIAG_SHOW_PEER, buffer, sizeof buffer, [&](const rtattr* attribute) {
    if (peer == 0 && attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(__u32)) {
      __u32 value;
      std::memcpy(&value, RTA_DATA(attribute), sizeof value);
      peer = value;
    }
  });
  return peer;
}

FileNameWatch::FileNameWatch(const std::string& path) : fd_(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) {}

bool FileNameWatch::Unnamed() const {
  struct stat info {};
  return fd_.valid() && ::fstat(fd_.get(), &info) == 0 && info.st_nlink == 0;
}

}  // namespace kestrune::os
