// The bounded pipe between a producing thread and the engine's reads: order, back-pressure, the
// reader going away, a producer that breaks off, and the stream buffer PHP's output goes through.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "scheme/streamed_body_reader.h"
#include "support/blocked_thread.h"
#include "support/wait_until.h"

namespace kestrune {
namespace {

using testing::WaitsForAnotherThread;

std::string Numbered(size_t count) {
  std::string text;
  for (size_t i = 0; text.size() < count; ++i) text += std::to_string(i) + ",";
  text.resize(count);
  return text;
}

TEST(BodyPipe, CarriesEveryByteInOrderThroughABufferSmallerThanTheWritesAndReads) {
  struct Case {
    size_t capacity, write_piece, read_piece;
  };
  for (const Case c : {Case{1, 5, 3}, Case{7, 100, 3}, Case{64, 10, 1000}, Case{4096, 65536, 4095}}) {
    SCOPED_TRACE(c.capacity);
    auto pipe = std::make_shared<BodyPipe>(c.capacity);
    const std::string sent = Numbered(200000);
    std::thread producer([&] {
      for (size_t at = 0; at < sent.size(); at += c.write_piece)
        ASSERT_TRUE(pipe->Write(std::string_view(sent).substr(at, c.write_piece)));
      pipe->Finish();
    });
    StreamedBodyReader body(pipe);
    EXPECT_FALSE(body.Size());
    std::string received;
    std::string buffer(c.read_piece, '\0');
    while (size_t got = body.Read(buffer)) received.append(buffer, 0, got);
    producer.join();
    EXPECT_EQ(received, sent);
    EXPECT_EQ(body.Read(buffer), 0u);  // stays at its end
  }
}

TEST(BodyPipe, AProducerWaitsWhileFullAndIsReleasedWhenTheReaderGoesAway) {
  auto pipe = std::make_shared<BodyPipe>(16);
  std::atomic<bool> returned = false;
  std::atomic<pid_t> producer_id = 0;
  bool accepted = true;
  std::thread producer([&] {
    producer_id = ::gettid();
    accepted = pipe->Write(std::string(1000, 'a'));
    returned = true;
  });
  auto body = std::make_unique<StreamedBodyReader>(pipe);
  char buffer[8];
  ASSERT_EQ(body->Read(buffer), 8u);
  EXPECT_TRUE(testing::WaitUntil([&] { return returned || WaitsForAnotherThread(producer_id); }));
  EXPECT_FALSE(returned);  // held back: 16 bytes fit, 1000 were given
  body.reset();
  producer.join();
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(pipe->ReaderGone());
  EXPECT_FALSE(pipe->Write("more"));
}

TEST(BodyPipe, AProducerWaitingForRoomStopsWhenToldToGiveUp) {
  auto pipe = std::make_shared<BodyPipe>(4);
  std::atomic<bool> stop = false;
  bool accepted = true;
  std::thread producer([&] { accepted = pipe->Write("far more than four bytes", [&] { return stop.load(); }); });
  stop = true;
  producer.join();  // would hang without the check: nobody reads
  EXPECT_FALSE(accepted);
}

TEST(BodyPipe, AReadWaitingForBytesEndsWhenTheBodyIsInterrupted) {
  auto pipe = std::make_shared<BodyPipe>(64);
  StreamedBodyReader body(pipe);
  bool threw = false;
  std::atomic<pid_t> reader_id = 0;
  std::thread reader([&] {
    reader_id = ::gettid();
    char buffer[8];
    try {
      body.Read(buffer);
    } catch (const Error&) {
      threw = true;
    }
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return WaitsForAnotherThread(reader_id); }));
  body.Interrupt();  // as the engine's cancel does, from its own thread
  reader.join();     // would hang without the wake-up: the producer never writes
  EXPECT_TRUE(threw);
  EXPECT_TRUE(pipe->ReaderGone());
  EXPECT_FALSE(pipe->Write("late"));
}

TEST(BodyPipe, ABrokenOffBodyGivesItsHeldBytesThenAnError) {
  auto pipe = std::make_shared<BodyPipe>(64);
  ASSERT_TRUE(pipe->Write("partial"));
  pipe->Fail("PHP stopped");
  pipe->Finish();  // a failure stays a failure
  StreamedBodyReader body(pipe);
  char buffer[32];
  ASSERT_EQ(body.Read(buffer), 7u);
  EXPECT_EQ(std::string(buffer, 7), "partial");
  EXPECT_THROW(body.Read(buffer), Error);
}

TEST(BodyPipeStreambuf, StartsTheAnswerOnceBeforeTheFirstByteAndFailsTheStreamWhenRefused) {
  for (const bool answer_taken : {true, false}) {
    SCOPED_TRACE(answer_taken);
    auto pipe = std::make_shared<BodyPipe>(1024);
    int starts = 0;
    BodyPipeStreambuf buffer(pipe,
                             [&] {
                               ++starts;
                               return answer_taken;
                             },
                             {});
    std::ostream out(&buffer);
    EXPECT_FALSE(buffer.started());
    out << "abc";
    out.put('d');
    EXPECT_TRUE(buffer.started());
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(static_cast<bool>(out), answer_taken);
    pipe->Finish();
    StreamedBodyReader body(pipe);
    char bytes[8];
    EXPECT_EQ(body.Read(bytes), answer_taken ? 4u : 0u);
  }
}

// Bytes up to the held size never reach the pipe and the answer never starts; the write that
// passes it starts the answer once and the pipe gets every byte in order.
TEST(BodyPipeStreambuf, HoldsAShortBodyBackAndStreamsALongOneWhole) {
  struct Case {
    std::vector<std::string> writes;
    bool starts;
  };
  const Case cases[] = {
      {{}, false},
      {{"ab", "cd", "ef", "gh"}, false},  // exactly the held size
      {{"abcdefgh", "i"}, true},
      {{"abc", "defghijklmnop"}, true},
      {{"abcdefghijk"}, true},  // one write past it
  };
  for (const Case& c : cases) {
    std::string all;
    for (const std::string& piece : c.writes) all += piece;
    SCOPED_TRACE(all);
    auto pipe = std::make_shared<BodyPipe>(64);
    int starts = 0;
    BodyPipeStreambuf buffer(
        pipe, [&] { return ++starts > 0; }, {}, 8);
    std::ostream out(&buffer);
    for (const std::string& piece : c.writes) out << piece;
    EXPECT_TRUE(out);
    EXPECT_EQ(buffer.started(), c.starts);
    EXPECT_EQ(starts, c.starts ? 1 : 0);
    pipe->Finish();
    StreamedBodyReader body(pipe);
    char bytes[64];
    const size_t got = body.Read(bytes);
    EXPECT_EQ(std::string(bytes, got), c.starts ? all : "");
    EXPECT_EQ(buffer.TakeHeld(), c.starts ? "" : all);
  }
}

TEST(BodyPipeStreambuf, AWriteAfterTheReaderLeftFailsTheStream) {
  auto pipe = std::make_shared<BodyPipe>(1024);
  BodyPipeStreambuf buffer(pipe, [] { return true; }, {});
  std::ostream out(&buffer);
  out << "first";
  ASSERT_TRUE(out);
  pipe->CloseReader();
  out << "second";
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace kestrune
