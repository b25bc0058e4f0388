// The pending connections of a listening Unix socket, counted and by their peers, read from the
// kernel's diagnostics.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/os/socket/unix_listener_queue.h"
#include "platform/os/socket/unix_socket.h"

namespace kestrune::os {
namespace {

TEST(UnixListenerQueue, CountsTheConnectionsNotYetAccepted) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-queue-XXXXXX").string();
  const std::filesystem::path folder = ::mkdtemp(pattern.data());
  {
    UnixListener listener = UnixListener::Create(folder.string(), "queue.sock");
    const std::optional<size_t> empty = PendingConnectionCount(listener.fd());
    if (!empty) GTEST_SKIP() << "the kernel's socket diagnostics are not available here";
    EXPECT_EQ(*empty, 0u);

    // A connection to a listening Unix socket is queued before connect returns.
    std::vector<UnixStream> clients;
    clients.reserve(3);
    for (int i = 0; i < 3; ++i) clients.push_back(UnixStream::Connect(listener.path()));
    EXPECT_EQ(PendingConnectionCount(listener.fd()), std::optional<size_t>(3));
    // And who made them: the connecting sockets, in the order they connected.
    std::vector<uint64_t> clients_inodes;
    for (const UnixStream& client : clients) {
      struct stat info {};
      ASSERT_EQ(::fstat(client.fd(), &info), 0);
      clients_inodes.push_back(info.st_ino);
    }
    EXPECT_EQ(PendingConnectionPeers(listener.fd()), std::optional<std::vector<uint64_t>>(clients_inodes));

    UnixStream server = listener.Accept(Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(server.valid());
    EXPECT_EQ(PendingConnectionCount(listener.fd()), std::optional<size_t>(2));
    EXPECT_EQ(PendingConnectionPeers(listener.fd()),
              std::optional<std::vector<uint64_t>>({clients_inodes[1], clients_inodes[2]}));
  }
  std::filesystem::remove_all(folder);
}

TEST(UnixListenerQueue, KnowsNothingOfWhatIsNoSocket) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(PendingConnectionCount(pipe_ends[0]), std::nullopt);
  EXPECT_EQ(PendingConnectionCount(-1), std::nullopt);
  EXPECT_EQ(PendingConnectionPeers(pipe_ends[0]), std::nullopt);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace kestrune::os
