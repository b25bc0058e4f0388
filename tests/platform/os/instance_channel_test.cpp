/*
 * Tests the channel through which a second start hands its command line to a running instance over
 * a Unix socket. HandOverCommandLine frames and sends a line, InstanceListener::Start accepts
 * connections on the socket path and passes each decoded line to a handler, and DecodeHandOver
 * checks single frames. Frame builds raw frames and SendRaw writes arbitrary bytes, so malformed
 * input reaches the listener without going through the sender's checks. The tests cover exact
 * delivery, refusal of bad frames and foreign peers, the result the sender sees, recovery from a
 * stale socket file, and a sender that retries until a listener appears.
 */
#include "platform/os/socket/instance_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"
#include "support/blocked_thread.h"
#include "support/received_hand_overs.h"
#include "support/scratch_folder.h"
#include "support/wait_until.h"

namespace kestrune::os {
namespace {

using namespace std::chrono_literals;
using testing::BlockedSystemCall;
using testing::ReceivedHandOvers;
using testing::ScratchFolder;
using testing::WaitUntil;

// Writes a 32-bit length and then the body with no check that they agree, so mismatched frames can
// be built on purpose.
std::string Frame(uint32_t length, std::string_view body) {
  ByteWriter writer;
  writer.WriteU32(length);
  writer.WriteBytes(body);
  return writer.Take();
}

// Connects by hand, writes bytes as they stand and returns the listener's answer byte
// (-1 when the connection ends without one).
int SendRaw(const std::filesystem::path& path, std::string_view bytes, bool keep_open = false) {
  // -2 reports a failed connect, which is distinct from -1, a connection that ended with no
  // answer.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -2;
  }
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Half-closing the write side tells the listener no more bytes will come, so a short frame
  // counts as truncated at once. With keep_open, only the listener's deadline ends the wait.
  if (!keep_open) shutdown(fd, SHUT_WR);
  char answer = 0;
  ssize_t got = read(fd, &answer, 1);
  close(fd);
  return got == 1 ? answer : -1;
}

TEST(InstanceChannelTest, CarriesTheCommandLineExactly) {
  ScratchFolder scratch;
  auto path = scratch.path() / "i.sock";
  ReceivedHandOvers received;
  auto listener = InstanceListener::Start(path, received.Handler());
  // Cases: a quoted command line with doubled quotes, non-ASCII text with doubled blanks, an empty
  // line, a line with leading and trailing blanks, and a line of exactly kMaxHandOverBytes, the
  // largest accepted.
  const std::vector<std::string> cases = {
      "\"/opt/My Shell/shell\" page \"http://host/a b.html?x=\"\"y\"\"\" main",
      "shell  páge  \"C:\\Dokumente\\Übersicht.pdf\"  日本語 🙂",
      "",
      "  leading and trailing blanks stay  ",
      std::string(kMaxHandOverBytes, 'x'),
  };
  for (const auto& line : cases) {
    EXPECT_EQ(HandOverCommandLine(path, line, 30s), HandOverResult::kDelivered) << line.substr(0, 60);
  }
  // Every line arrives unchanged and in the order it was sent.
  EXPECT_EQ(received.lines(), cases);
  EXPECT_EQ(listener->refused_count(), 0u);
}

TEST(InstanceChannelTest, DecodeRefusesMalformedFrames) {
  struct Case {
    const char* name;
    std::string frame;
  };
  // Both a body shorter and a body longer than its header's length are refused. The oversize
  // length is one past kMaxHandOverBytes, and the huge one is the largest 32-bit value.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"short header", std::string("\x03\x00", 2)},
      {"body shorter than its length", Frame(5, "abc")},
      {"body longer than its length", Frame(2, "abc")},
      {"oversize length", Frame(kMaxHandOverBytes + 1, "")},
      {"huge length", Frame(0xFFFFFFFF, "abc")},
      {"not UTF-8", Frame(3, "a\xFFz")},
      {"NUL byte", Frame(3, std::string("a\0z", 3))},
  };
  for (const auto& c : cases) EXPECT_THROW(DecodeHandOver(c.frame), FormatError) << c.name;
  // A well-formed frame with a blank inside decodes to exactly its body.
  EXPECT_EQ(DecodeHandOver(Frame(3, "a b")), "a b");
}

TEST(InstanceChannelTest, SenderRefusesWhatCannotBeCarried) {
  ScratchFolder scratch;
  auto path = scratch.path() / "i.sock";
  // Nothing listens at path, yet these throw instead of returning kNoListener, so the sender
  // checks length, encoding and path length itself. A 120-character name does not fit in sun_path.
  EXPECT_THROW(HandOverCommandLine(path, std::string(kMaxHandOverBytes + 1, 'x'), 100ms), Error);
  EXPECT_THROW(HandOverCommandLine(path, "bad \xC3", 100ms), Error);
  EXPECT_THROW(HandOverCommandLine(scratch.path() / std::string(120, 'n'), "x", 100ms), Error);
}

TEST(InstanceChannelTest, BadMessagesAreRefusedAndTheListenerGoesOn) {
  ScratchFolder scratch;
  auto path = scratch.path() / "i.sock";
  ReceivedHandOvers received;
  InstanceListener::Options options;
  // The short deadline limits how long the listener waits for a sender that stops sending, which
  // keeps the keep_open case quick.
  options.deadline = 300ms;
  auto listener = InstanceListener::Start(path, received.Handler(), options);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"oversize length", Frame(kMaxHandOverBytes + 1, "abc")},
      {"truncated body", Frame(10, "abc")},
      {"not UTF-8", Frame(2, "\xC3(")},
      {"nothing at all", ""},
  };
  // Each bad message gets answer byte 0, and the listener keeps accepting afterwards.
  for (const auto& c : cases) EXPECT_EQ(SendRaw(path, c.bytes), 0) << c.name;
  // A sender that stops in the middle without closing is cut off at the deadline.
  EXPECT_EQ(SendRaw(path, Frame(10, "abc"), true), 0);
  // The four cases plus the stalled sender give a refused count of 5.
  EXPECT_EQ(listener->refused_count(), cases.size() + 1);
  EXPECT_TRUE(received.lines().empty());
  // A proper hand-over after all the refusals shows the listener is still serving.
  EXPECT_EQ(HandOverCommandLine(path, "still here", 30s), HandOverResult::kDelivered);
  EXPECT_EQ(received.lines(), std::vector<std::string>{"still here"});
}

TEST(InstanceChannelTest, APeerOfAnotherUserIsRefused) {
  ScratchFolder scratch;
  auto path = scratch.path() / "i.sock";
  ReceivedHandOvers received;
  InstanceListener::Options options;
  options.allowed_uid = getuid() + 1;  // the test's own process then counts as a stranger
  auto listener = InstanceListener::Start(path, received.Handler(), options);
  EXPECT_EQ(HandOverCommandLine(path, "intruder", 30s), HandOverResult::kRefused);
  EXPECT_TRUE(received.lines().empty());
  EXPECT_EQ(listener->refused_count(), 1u);
}

TEST(InstanceChannelTest, PeerCheckComparesTheUid) {
  struct Case {
    PeerCredentials peer;
    uid_t own;
    bool allowed;
  };
  // IsPeerAllowed is checked as a plain function, without sockets, so the rule can be seen apart
  // from how peer credentials are obtained.
  const std::vector<Case> cases = {
      {{100, 1000, 1000}, 1000, true},
      {{100, 1001, 1000}, 1000, false},
      {{100, 0, 0}, 1000, false},  // not even root may hand over to another user's instance
      {{100, 1000, 0}, 1000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPeerAllowed(c.peer, c.own), c.allowed) << "uid " << c.peer.uid << " own " << c.own;
  }
}

TEST(InstanceChannelTest, HandlerThatThrowsMeansRefused) {
  ScratchFolder scratch;
  auto path = scratch.path() / "i.sock";
  // A handler that throws makes the sender see kRefused instead of kDelivered.
  auto listener = InstanceListener::Start(path, [](std::string) { throw Error("busy"); });
  EXPECT_EQ(HandOverCommandLine(path, "x", 30s), HandOverResult::kRefused);
}

TEST(InstanceChannelTest, StaleSocketIsReplacedAndNobodyListeningIsReported) {
  ScratchFolder scratch;
  auto path = scratch.path() / "i.sock";
  {
    // A socket file whose listener is gone, as a killed instance leaves it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // Binding creates the socket file; closing the descriptor then leaves the file with nobody
    // listening.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    listen(fd, 1);
    close(fd);
  }
  // Both the stale socket file and a path that does not exist report kNoListener once the short
  // limit runs out.
  EXPECT_EQ(HandOverCommandLine(path, "x", 150ms), HandOverResult::kNoListener);
  EXPECT_EQ(HandOverCommandLine(scratch.path() / "none.sock", "x", 150ms), HandOverResult::kNoListener);
  ReceivedHandOvers received;
  // Start must succeed over the leftover file.
  auto listener = InstanceListener::Start(path, received.Handler());
  EXPECT_EQ(HandOverCommandLine(path, "after the crash", 30s), HandOverResult::kDelivered);
  // Destroying the listener must remove its socket file.
  listener.reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "a stopped listener removes its socket";
}

TEST(InstanceChannelTest, SenderWaitsForAListenerThatIsStillStarting) {
  ScratchFolder scratch;
  auto path = scratch.path() / "i.sock";
  ReceivedHandOvers received;
  HandOverResult result = HandOverResult::kFailed;
  // The sender's limit is only an upper bound: it is delivered as soon as the listener is up.
  std::atomic<pid_t> sender_id{0};
  std::thread sender([&] {
    sender_id = ::gettid();
    result = HandOverCommandLine(path, "early", 30s);
  });
  // The listener starts once the sender has found none and waits to try again.
  EXPECT_TRUE(WaitUntil([&] { return sender_id != 0 && BlockedSystemCall(sender_id) == SYS_clock_nanosleep; }));
  auto listener = InstanceListener::Start(path, received.Handler());
  // result is read only after join, so there is no race on it.
  sender.join();
  EXPECT_EQ(result, HandOverResult::kDelivered);
  EXPECT_EQ(received.lines(), std::vector<std::string>{"early"});
}

}  // namespace
}  // namespace kestrune::os
