// The request path's one-shot completion, header lookup and in-memory body.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/engine/resource_request.h"

namespace kestrune::engine {
namespace {

// Two threads continue and two cancel at the same moment, fifty rounds over. Dropping the last
// reference afterwards must not add a second call, so the callback runs exactly once per round.
TEST(ResourceCompletionTest, DeliversExactlyOnceWhicheverThreadsRace) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> deliveries{0};
    std::atomic<int> continued{0};
    auto completion = ResourceCompletion::Create([&](std::optional<ResourceResponse> response) {
      ++deliveries;
      if (response) ++continued;
    });
    std::vector<std::thread> racers;
    for (int i = 0; i < 4; ++i) {
      // Each racer captures its own copy of the pointer, so the completion outlives every thread.
      racers.emplace_back([completion, i] {
        if (i % 2 == 0) {
          completion->Continue(ResourceResponse{});
        } else {
          completion->Cancel();
        }
      });
    }
    for (auto& racer : racers) racer.join();
    completion.reset();
    EXPECT_EQ(deliveries.load(), 1) << "round " << round;
  }
}

TEST(ResourceCompletionTest, DroppingItUnansweredCancelsSoNoRequestHangs) {
  bool cancelled = false;
  // Releasing the last reference without Continue or Cancel delivers an empty response, which the
  // callback reads as cancelled.
  auto completion =
      ResourceCompletion::Create([&](std::optional<ResourceResponse> response) { cancelled = !response; });
  completion.reset();
  EXPECT_TRUE(cancelled);
}

TEST(ResourceCompletionTest, EngineCancelIsVisibleToTheHandlerAndDoesNotAnswer) {
  int deliveries = 0;
  auto completion = ResourceCompletion::Create([&](std::optional<ResourceResponse>) { ++deliveries; });
  EXPECT_FALSE(completion->Cancelled());
  // The engine's cancel only sets a flag: the outcome stays pending, and the handler's later
  // Continue is still delivered, once.
  completion->MarkCancelledByEngine();
  EXPECT_TRUE(completion->Cancelled());
  EXPECT_EQ(completion->outcome(), ResourceCompletion::Outcome::kPending);
  completion->Continue(ResourceResponse{});
  EXPECT_EQ(deliveries, 1);
  EXPECT_EQ(completion->outcome(), ResourceCompletion::Outcome::kContinued);
}

TEST(HeaderTest, FindsTheFirstHeaderIgnoringCase) {
  // Two Range headers differ only in case, and the first in order is returned.
  HttpHeaders headers{{"Accept", "*/*"}, {"range", "bytes=0-"}, {"Range", "bytes=5-"}};
  EXPECT_EQ(FindHeader(headers, "RANGE"), "bytes=0-");
  EXPECT_EQ(FindHeader(headers, "Cookie"), std::nullopt);
}

TEST(MemoryBodyReaderTest, SkipsAndReadsToTheEndWithoutPassingIt) {
  MemoryBodyReader reader("0123456789");
  EXPECT_EQ(reader.Size(), 10u);
  // Skip returns how many bytes it passed, capped by what remains: 3 of 10, then 4 are read, so
  // only 3 of a requested 100 are left to pass.
  EXPECT_EQ(reader.Skip(3), 3u);
  char buffer[4];
  ASSERT_EQ(reader.Read(buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(reader.Skip(100), 3u) << "skip stops at the end";
  EXPECT_EQ(reader.Read(buffer), 0u);
  EXPECT_EQ(reader.Skip(1), 0u);
}

}  // namespace
}  // namespace kestrune::engine
