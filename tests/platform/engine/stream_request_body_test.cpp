#include "platform/engine/stream_request_body.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrune::engine {
namespace {

// The bytes as one of the body streams WebKit gives for a request.
GInputStream* StreamOf(const std::string& bytes) {
  return g_memory_input_stream_new_from_data(g_memdup2(bytes.data(), bytes.size()), static_cast<gssize>(bytes.size()),
                                             g_free);
}

std::string Pattern(size_t size) {
  std::string bytes(size, 'x');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// Runs the source's main-thread tasks at once, and counts them.
struct MainThreadTasks {
  int run = 0;
  GInputStreamBodySource::OnMainThread Poster() {
    return [this](std::function<void()> task) {
      ++run;
      task();
    };
  }
};

std::string ReadAll(RequestBodySource& source) {
  std::string out;
  std::vector<char> buffer(7000);  // smaller than the body: several reads
  for (size_t got; (got = source.Read(buffer)) > 0;) out.append(buffer.data(), got);
  return out;
}

TEST(StreamRequestBodyTest, TheCountStopsPastItsBoundAndLeavesTheBodyWhole) {
  struct Case {
    const char* name;
    size_t size;
    uint64_t most;
    uint64_t counted;
  };
  const Case cases[] = {
      {"empty", 0, 10, 0},
      {"under the bound", 9, 10, 9},
      {"exactly the bound", 10, 10, 10},
      {"one byte over", 11, 10, 11},
      // Larger than one read of the counter, so the bound falls inside a read.
      {"many reads, exactly the bound", 200000, 200000, 200000},
      {"many reads, far over", 400001, 200000, 200001},
  };
  for (const auto& c : cases) {
    const std::string bytes = Pattern(c.size);
    MainThreadTasks tasks;
    GInputStreamBodySource source(StreamOf(bytes), StreamOf(bytes), tasks.Poster());
    EXPECT_EQ(source.CountLength(c.most), c.counted) << c.name;
    EXPECT_EQ(source.CountLength(UINT64_MAX), c.size) << c.name << ": a later count goes on from there";
    EXPECT_TRUE(ReadAll(source) == bytes) << c.name << ": counting took nothing from the body";
  }
}

TEST(StreamRequestBodyTest, NoStreamIsAnEmptyBody) {
  MainThreadTasks tasks;
  GInputStreamBodySource source(nullptr, nullptr, tasks.Poster());
  EXPECT_EQ(source.CountLength(10), 0u);
  EXPECT_EQ(ReadAll(source), "");
}

TEST(StreamRequestBodyTest, TheStreamsAreDroppedOnlyInTheMainThreadTask) {
  GInputStream* reading = StreamOf("abc");
  GInputStream* counting = StreamOf("abc");
  gpointer reading_alive = reading;
  gpointer counting_alive = counting;
  g_object_add_weak_pointer(G_OBJECT(reading), &reading_alive);
  g_object_add_weak_pointer(G_OBJECT(counting), &counting_alive);
  std::vector<std::function<void()>> held;
  {
    GInputStreamBodySource source(reading, counting, [&](std::function<void()> task) { held.push_back(task); });
    EXPECT_EQ(source.CountLength(100), 3u);
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(reading_alive, nullptr) << "dropped before the main thread's turn";
  EXPECT_NE(counting_alive, nullptr);
  held[0]();
  EXPECT_EQ(reading_alive, nullptr);
  EXPECT_EQ(counting_alive, nullptr);
}

}  // namespace
}  // namespace kestrune::engine
