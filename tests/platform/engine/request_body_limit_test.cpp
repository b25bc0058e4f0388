/*
 * Checks that a request body is read from a GLib input stream only up to a byte limit. A body
 * longer than the limit is refused as a whole rather than cut, and a missing stream reads as an
 * empty body. The refusal becomes a 413 response carrying a small page whose stated length matches
 * its bytes.
 */
#include "platform/engine/request_body_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::engine {
namespace {

// The bytes as the body stream WebKit gives for a request.
GInputStream* StreamOf(const std::string& bytes) {
  // The stream gets its own copy of the bytes and frees it with g_free when it is dropped.
  return g_memory_input_stream_new_from_data(g_memdup2(bytes.data(), bytes.size()),
                                             static_cast<gssize>(bytes.size()), g_free);
}

TEST(RequestBodyLimitTest, ABodyOverTheLimitIsRefusedWholeNeverCut) {
  struct Case {
    const char* name;
    size_t size;
    size_t limit;
    bool taken;
  };
  const Case cases[] = {
      {"empty", 0, 10, true},
      {"under the limit", 9, 10, true},
      {"exactly the limit", 10, 10, true},
      {"one byte over", 11, 10, false},
      // Larger than one read of the reader, so the limit falls inside a read.
      {"many reads, exactly the limit", 40000, 40000, true},
      {"many reads, one byte over", 40001, 40000, false},
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, 'x');
    // The repeating a-to-z pattern means a body pieced together in the wrong order would not
    // compare equal.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    g_autoptr(GInputStream) stream = StreamOf(bytes);
    auto body = ReadBoundedBody(stream, c.limit);
    ASSERT_EQ(body.has_value(), c.taken) << c.name;
    if (body) {
      EXPECT_EQ(*body, bytes) << c.name;
    }
  }
}

TEST(RequestBodyLimitTest, NoStreamIsAnEmptyBody) {
  auto body = ReadBoundedBody(nullptr, 10);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->empty());
}

TEST(RequestBodyLimitTest, TheRefusalIs413WithAPage) {
  ResourceResponse response = RequestBodyTooLarge(1024);
  EXPECT_EQ(response.status, 413);
  ASSERT_TRUE(response.body);
  std::string page(512, '\0');
  // At most 512 bytes are read, and the string is shrunk to what was read so its size can be
  // compared with the stated content length.
  page.resize(response.body->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(page.data()), page.size())));
  EXPECT_NE(page.find("413"), std::string::npos);
  EXPECT_EQ(response.content_length, page.size());
}

}  // namespace
}  // namespace kestrune::engine
