// The IPC server over its real socket: replies, ends of connections, refused peers, stopping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/text.h"
#include "ipc/ipc_server.h"
#include "php/ipc_server_name.h"
#include "platform/os/socket/unix_socket.h"
#include "support/php_test_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// An empty p1 is left out of the storage, so RequestData(7) holds only "c".
std::string RequestData(int c, std::u16string_view p1 = u"") {
  TStreamStorage request;
  request.WriteInteger(u"c", c);
  request.WriteText(u"p1", p1);
  return request.Serialize();
}

// Reads until `count` bytes or the end; returns what arrived.
std::string ReadUpTo(os::UnixStream& stream, size_t count, std::chrono::milliseconds wait = 30s) {
  // One deadline covers every read. The loop stops at count bytes, at the end of the stream or at
  // any status other than data, so a short result means the server sent less.
  std::string out;
  const auto deadline = os::Clock::now() + wait;
  char buffer[4096];
  while (out.size() < count) {
    auto result = stream.Read(buffer, std::min(sizeof buffer, count - out.size()), deadline);
    if (result.status != os::ReadStatus::kData) break;
    out.append(buffer, result.count);
  }
  return out;
}

// The server ended the connection without sending anything (a reset counts as an end).
bool ClosedByServer(os::UnixStream& stream) {
  // Data arriving instead of an end returns false. An Error thrown by the read, as on a reset,
  // counts as closed.
  char byte;
  try {
    return stream.Read(&byte, 1, os::Clock::now() + 30s).status == os::ReadStatus::kClosed;
  } catch (const Error&) {
    return true;
  }
}

std::string U64Bytes(uint64_t value) {
  ByteWriter writer;
  writer.WriteU64(value);
  return writer.Take();
}

// The exact frame a client must receive when the reply stores utf8 under "r".
std::string EchoReply(std::string_view utf8) {
  TStreamStorage reply;
  reply.WriteBytes(u"r", utf8);
  return EncodeIpcReply(reply.Serialize());
}

// Echoes p1 back as UTF-8; command 99 fails.
void EchoHandler(const TStreamStorage& request, TStreamStorage& reply) {
  // A missing "c" reads as 0, so a request without it falls past both branches and gets an empty
  // reply. Any command other than 1 and 99 does the same.
  const int c = request.ReadInteger(u"c");
  if (c == 99) throw Error("command failed");
  if (c == 1) reply.WriteBytes(u"r", Utf16ToUtf8(request.ReadText(u"p1")));
}

class IpcServer : public ::testing::Test {
 protected:
  // A fresh name per test keeps socket paths apart. The 1024-byte limit lets the oversize case use
  // 1025 bytes.
  IpcServerOptions Options() {
    IpcServerOptions options;
    options.folder = run_.path();
    options.name = NewIpcServerName();
    options.limits.max_data_size = 1024;
    return options;
  }
  std::string Send(os::UnixStream& stream, const std::string& bytes) {
    stream.WriteAll(bytes, os::Clock::now() + 30s);
    return bytes;
  }
  test::TempFolder run_;
};

TEST_F(IpcServer, NameIsKvrSharedAndAGuid) {
  const std::string name = NewIpcServerName();
  // Each x must be a digit or an uppercase hex letter, and every other character must match
  // exactly. That fixes the prefix, the length and the dash positions.
  const std::string shape = "KVRSharedxxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  ASSERT_EQ(name.size(), shape.size()) << name;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'x')
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[i])) || (name[i] >= 'A' && name[i] <= 'F')) << name;
    else
      EXPECT_EQ(name[i], shape[i]) << name;
  }
  // Two calls must never give the same name.
  EXPECT_NE(name, NewIpcServerName());
}

TEST_F(IpcServer, AnswersManyRequestsOnOneConnectionThenEndsOnMinusOne) {
  TIPCServer server(Options(), EchoHandler);
  server.Start();
  server.Start();  // already listening: nothing happens
  ASSERT_TRUE(server.Listening());
  auto client = os::UnixStream::Connect(server.SocketPath());

  // With no "c", EchoHandler writes nothing, so the reply is the empty frame of 16 zero bytes.
  Send(client, EncodeIpcRequest(u"", ""));  // no "c" at all
  EXPECT_EQ(ReadUpTo(client, 16), std::string(16, '\0'));

  Send(client, EncodeIpcRequest(u"id-1", RequestData(1, u"grüß")));
  // p1 goes in as UTF-16 and comes back converted to UTF-8.
  EXPECT_EQ(ReadUpTo(client, EchoReply("grüß").size()), EchoReply("grüß"));

  Send(client, EncodeIpcRequest(u"", RequestData(7)));  // unknown command
  EXPECT_EQ(ReadUpTo(client, 16), std::string(16, '\0'));

  Send(client, EncodeIpcEnd());
  EXPECT_TRUE(ClosedByServer(client)) << "-1 gets no reply and the connection closes";
}

TEST_F(IpcServer, AFailingCommandIsAnsweredWithItsErrorAndTheConnectionGoesOn) {
  std::atomic<int> failed{0};
  // For command 99 this handler writes "r" and then EchoHandler throws. The expected reply holds
  // only the error entry, so what was written before the throw must be discarded.
  TIPCServer server(Options(), [&failed](const TStreamStorage& request, TStreamStorage& reply) {
    if (request.ReadInteger(u"c") == 99) {
      ++failed;
      reply.WriteBytes(u"r", "half a result");  // what the command wrote before it failed is dropped
    }
    EchoHandler(request, reply);
  });
  server.Start();
  auto client = os::UnixStream::Connect(server.SocketPath());
  Send(client, EncodeIpcRequest(u"", RequestData(99)));
  TStreamStorage error;
  // The error reply stores the exception's message under kIpcErrorName.
  error.WriteBytes(kIpcErrorName, "command failed");
  const std::string expected = EncodeIpcReply(error.Serialize());
  EXPECT_EQ(ReadUpTo(client, expected.size()), expected);
  Send(client, EncodeIpcRequest(u"", RequestData(1, u"still here")));
  EXPECT_EQ(ReadUpTo(client, EchoReply("still here").size()), EchoReply("still here"));
  EXPECT_EQ(failed.load(), 1);
  // One admission shows the failing command did not end the connection.
  EXPECT_EQ(server.admitted_peers(), 1u);
}

TEST_F(IpcServer, DamagedAndOversizeFramesCloseWithoutAReply) {
  TIPCServer server(Options(), EchoHandler);
  server.Start();
  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"data over the limit", EncodeIpcRequest(u"", std::string(1025, 'x'))},
      {"damaged storage", EncodeIpcRequest(u"", std::string("\x02\0\0\0c", 5))},
      {"ID length -5", std::string("\xFB\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)},
  };
  // Each case gets a fresh connection, since a damaged frame ends its own. The cases are data of
  // 1025 bytes, over the limit; a storage whose name length of 2 is followed by only 1 byte; and
  // an ID length of -5, a negative other than the -1 end marker.
  for (const auto& c : cases) {
    auto client = os::UnixStream::Connect(server.SocketPath());
    Send(client, c.bytes);
    EXPECT_TRUE(ClosedByServer(client)) << c.label;
  }
  // The server goes on serving new connections.
  auto client = os::UnixStream::Connect(server.SocketPath());
  Send(client, EncodeIpcRequest(u"", RequestData(1, u"still here")));
  EXPECT_EQ(ReadUpTo(client, EchoReply("still here").size()), EchoReply("still here"));
}

TEST_F(IpcServer, PeerThatIsNotOurProcessIsRefused) {
  auto options = Options();
  std::atomic<pid_t> asked{0};
  // Records the pid the server asks about and refuses every peer.
  options.is_our_process = [&](pid_t pid) {
    asked = pid;
    return false;
  };
  TIPCServer server(
      options, [](const TStreamStorage&, TStreamStorage&) { ADD_FAILURE() << "a refused peer reached the handler"; });
  server.Start();
  auto client = os::UnixStream::Connect(server.SocketPath());
  // WriteAll may throw when the server has already closed the connection.
  try {
    client.WriteAll(EncodeIpcRequest(u"", RequestData(1, u"x")), os::Clock::now() + 30s);
  } catch (const Error&) {
    // Already turned away.
  }
  EXPECT_TRUE(ClosedByServer(client));
  // The client is this test process, so the pid the server saw must be the test's own.
  EXPECT_EQ(asked.load(), ::getpid());
  EXPECT_EQ(server.refused_peers(), 1u);
}

TEST_F(IpcServer, APeerThatStallsInsideAFrameIsDroppedButAnIdleOneIsKept) {
  auto options = Options();
  options.stall_timeout = 200ms;
  TIPCServer server(options, EchoHandler);
  server.Start();
  auto idle = os::UnixStream::Connect(server.SocketPath());
  auto stalled = os::UnixStream::Connect(server.SocketPath());
  // Sends a whole zero ID length and 3 of the 8 bytes of the data size, then nothing. The server
  // is left inside a frame and must drop the peer once 200 ms pass.
  stalled.WriteAll(U64Bytes(0) + std::string(3, '\0'), os::Clock::now() + 30s);
  EXPECT_TRUE(ClosedByServer(stalled));
  // The idle connection, quiet for longer than the stall limit, still gets its answer.
  Send(idle, EncodeIpcRequest(u"", ""));
  EXPECT_EQ(ReadUpTo(idle, 16), std::string(16, '\0'));
}

TEST_F(IpcServer, StopEndsIdleAndHalfSentConnectionsAndRemovesTheSocket) {
  auto options = Options();
  options.stall_timeout = 30s;  // Stop must not wait for it
  TIPCServer server(options, EchoHandler);
  server.Start();
  auto idle = os::UnixStream::Connect(server.SocketPath());
  auto half = os::UnixStream::Connect(server.SocketPath());
  // 4 of the 8 bytes of an ID length leave this connection inside a frame.
  half.WriteAll(std::string(4, '\0'), os::Clock::now() + 30s);
  // Stop is called only after both connections are admitted, so it has to end live peers rather
  // than race the accepts.
  ASSERT_TRUE(testing::WaitUntil([&] { return server.admitted_peers() == 2; }));
  const auto before = std::chrono::steady_clock::now();
  server.Stop();
  // Under 5 seconds shows that Stop does not wait out the 30-second stall limit on the half-sent
  // frame.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(server.Listening());
  EXPECT_TRUE(ClosedByServer(idle));
  EXPECT_TRUE(ClosedByServer(half));
  // access fails once Stop has removed the socket file.
  EXPECT_NE(::access(server.SocketPath().c_str(), F_OK), 0);
  // A stopped server starts again.
  server.Start();
  auto again = os::UnixStream::Connect(server.SocketPath());
  again.WriteAll(EncodeIpcRequest(u"", ""), os::Clock::now() + 30s);
  EXPECT_EQ(ReadUpTo(again, 16), std::string(16, '\0'));
}

TEST_F(IpcServer, ServesSeveralConnectionsAtOnce) {
  // The first request is held until a second one is inside the handler too: a server that
  // serves connections one after another keeps it waiting to the limit.
  std::mutex mutex;
  std::condition_variable changed;
  // inside counts the handler calls running now, and most is the highest count seen.
  int inside = 0;
  int most = 0;
  TIPCServer server(Options(), [&](const TStreamStorage& request, TStreamStorage& reply) {
    {
      std::unique_lock lock(mutex);
      most = std::max(most, ++inside);
      changed.notify_all();
      // Each call waits up to 30 seconds until two calls have been inside at the same time. If
      // connections were served one after another, most would stay at 1.
      changed.wait_for(lock, 30s, [&] { return most > 1; });
      --inside;
    }
    EchoHandler(request, reply);
  });
  server.Start();
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  // 6 clients of 3 rounds each, so 18 correct echoes are expected.
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      auto client = os::UnixStream::Connect(server.SocketPath());
      for (int round = 0; round < 3; ++round) {
        // "client 0" to "client 5", so each reply is checked against its own client's request.
        const std::u16string text = u"client " + std::u16string(1, char16_t(u'0' + i));
        client.WriteAll(EncodeIpcRequest(u"", RequestData(1, text)), os::Clock::now() + 30s);
        const std::string want = EchoReply(Utf16ToUtf8(text));
        if (ReadUpTo(client, want.size()) == want) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 18);
  // most is read under the same mutex the handler calls use.
  std::lock_guard lock(mutex);
  EXPECT_GT(most, 1) << "connections were served one after another";
}

}  // namespace
}  // namespace kestrune
