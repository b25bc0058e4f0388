// Unix-domain stream sockets: listening files, deadlines, closed peers, credentials.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/error.h"
#include "platform/os/socket/unix_socket.h"
#include "support/blocked_thread.h"
#include "support/wait_until.h"

namespace kestrune::os {
namespace {

class UnixSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-sock-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
};

Deadline In(int milliseconds) { return Clock::now() + std::chrono::milliseconds(milliseconds); }

TEST_F(UnixSocket, ConnectsExchangesBytesAndKnowsItsPeer) {
  UnixListener listener = UnixListener::Create(folder_, "test.sock");
  EXPECT_TRUE(std::filesystem::is_socket(listener.path()));
  UnixStream client = UnixStream::Connect(listener.path());
  UnixStream server = listener.Accept(In(1000));
  ASSERT_TRUE(server.valid());

  const std::string big(1 << 20, 'x');  // more than a socket buffer holds: the write waits for room
  std::thread writer([&] { client.WriteAll(big, In(5000)); });
  std::string got;
  char buffer[65536];
  while (got.size() < big.size()) {
    ReadResult r = server.Read(buffer, sizeof buffer, In(5000));
    ASSERT_EQ(r.status, ReadStatus::kData);
    got.append(buffer, r.count);
  }
  writer.join();
  EXPECT_EQ(got, big);

  PeerCredentials peer = server.Peer();
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.uid, ::getuid());
}

TEST_F(UnixSocket, ReadsEndByTimeOutByCloseOrByShutdownFromAnotherThread) {
  auto [a, b] = UnixStream::Pair();
  UnixStream& reader = a;  // Clang 14 cannot capture a structured binding
  char byte;
  const auto begin = Clock::now();
  EXPECT_EQ(a.Read(&byte, 1, In(80)).status, ReadStatus::kTimedOut);
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(75));

  const pid_t reader_id = ::gettid();
  std::thread closer([&] {
    // Shut down while the reader waits in its read.
    testing::WaitUntil([&] {
      const long call = testing::BlockedSystemCall(reader_id);
      return call == SYS_poll || call == SYS_ppoll;
    });
    reader.Shutdown();
  });
  EXPECT_EQ(a.Read(&byte, 1, In(10000)).status, ReadStatus::kClosed);
  closer.join();

  auto [c, d] = UnixStream::Pair();
  d.Close();
  EXPECT_EQ(c.Read(&byte, 1, In(1000)).status, ReadStatus::kClosed);
  // Writing to a closed peer raises an error instead of a SIGPIPE that would end the shell.
  EXPECT_THROW(c.WriteAll("hello", In(1000)), Error);
}

TEST_F(UnixSocket, ListenerErrorsAndUnlink) {
  EXPECT_THROW(UnixListener::Create(folder_ + "/" + std::string(120, 'n'), "x.sock"), Error);
  EXPECT_THROW(UnixListener::Create(folder_ + "/missing-folder", "x.sock"), Error);
  UnixListener listener = UnixListener::Create(folder_, "taken.sock");
  EXPECT_THROW(UnixListener::Create(folder_, "taken.sock"), Error);
  const std::string path = listener.path();
  UnixStream before = UnixStream::Connect(path);
  listener.Unlink();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THROW(UnixStream::Connect(path), Error);
  // The connection made before the unlink still works.
  EXPECT_TRUE(listener.Accept(In(1000)).valid());
  EXPECT_FALSE(listener.Accept(In(30)).valid());
}

TEST_F(UnixSocket, AWaitingAcceptEndsWhenItsStopIsRaisedAndLaterOnesDoNotWait) {
  UnixListener listener = UnixListener::Create(folder_, "stop.sock");
  WakeSignal stop;
  UnixStream accepted;
  std::thread waiter([&] { accepted = listener.Accept(Clock::now() + std::chrono::hours(1), &stop); });
  stop.Raise();
  waiter.join();  // without the stop, an hour
  EXPECT_FALSE(accepted.valid());
  // A connection waiting is not taken once the listener is to stop.
  UnixStream client = UnixStream::Connect(listener.path());
  EXPECT_FALSE(listener.Accept(Clock::now() + std::chrono::hours(1), &stop).valid());
  EXPECT_TRUE(listener.Accept(In(1000)).valid());
}

TEST_F(UnixSocket, ListenerFileGoesWithTheListener) {
  std::string path;
  {
    UnixListener listener = UnixListener::Create(folder_, "scoped.sock");
    path = listener.path();
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kestrune::os
