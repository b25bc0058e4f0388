/*
 * Tests a request body source built from two GLib streams of the same bytes: one is counted for
 * the length and the other is read for the body. Work that must happen on the main thread is
 * handed to a poster callback. Counting reads up to a bound and can go on later, while reading
 * still gives the whole body. A stream that fails makes the count throw rather than report a short
 * length, and the streams are released only inside the task posted to the main thread.
 */
#include "platform/engine/stream_request_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrune::engine {
namespace {

// The bytes as one of the body streams WebKit gives for a request.
GInputStream* StreamOf(const std::string& bytes) {
  // The stream takes its own copy of the bytes and frees it when finalized.
  return g_memory_input_stream_new_from_data(g_memdup2(bytes.data(), bytes.size()), static_cast<gssize>(bytes.size()),
                                             g_free);
}

// The bytes cycle from a to z, so any lost or misplaced piece changes the string.
std::string Pattern(size_t size) {
  std::string bytes(size, 'x');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// Runs the source's main-thread tasks at once, and counts them.
struct MainThreadTasks {
  int run = 0;
  // The poster runs each task at once on the calling thread and counts it, so no main loop is
  // needed.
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
  // Read returns 0 only at the end of the body, and each nonzero count is appended.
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
    // With a bound of 200000 over 400001 bytes the count stops at 200001: one byte past the bound
    // is enough to show the body is over it.
    EXPECT_EQ(source.CountLength(c.most), c.counted) << c.name;
    // The second total equals the full size, so the bytes of the first count are neither counted
    // twice nor lost.
    EXPECT_EQ(source.CountLength(UINT64_MAX), c.size) << c.name << ": a later count goes on from there";
    EXPECT_TRUE(ReadAll(source) == bytes) << c.name << ": counting took nothing from the body";
  }
}

// A body stream that gives its bytes and then fails, as a body whose upload broke off does.
struct FailingStream {
  // GInputStream comes first so that casts between the two struct types point at the same object.
  GInputStream parent;
  std::string* bytes;
  size_t at;
};
struct FailingStreamClass {
  GInputStreamClass parent;
};
G_DEFINE_TYPE(FailingStream, failing_stream, G_TYPE_INPUT_STREAM)

gssize FailingStreamRead(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<FailingStream*>(stream);
  // At the end the read fails with a closed-connection error instead of returning the 0 that marks
  // end of stream, so an empty body fails on its first read.
  if (self->at == self->bytes->size()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the upload broke off");
    return -1;
  }
  // At most count bytes are given, and never more than remain.
  const size_t got = std::min<size_t>(count, self->bytes->size() - self->at);
  memcpy(buffer, self->bytes->data() + self->at, got);
  self->at += got;
  return static_cast<gssize>(got);
}
void FailingStreamFinalize(GObject* object) {
  // The string was allocated in init, so finalize deletes it before chaining to the parent class.
  delete reinterpret_cast<FailingStream*>(object)->bytes;
  G_OBJECT_CLASS(failing_stream_parent_class)->finalize(object);
}
void failing_stream_class_init(FailingStreamClass* type) {
  // Replacing read_fn routes every synchronous read of this type through FailingStreamRead.
  G_INPUT_STREAM_CLASS(type)->read_fn = FailingStreamRead;
  G_OBJECT_CLASS(type)->finalize = FailingStreamFinalize;
}
void failing_stream_init(FailingStream* self) {
  self->bytes = new std::string;
  self->at = 0;
}

GInputStream* StreamFailingAfter(const std::string& bytes) {
  // g_object_new runs failing_stream_init, which allocates the string the next line fills.
  auto* stream = static_cast<FailingStream*>(g_object_new(failing_stream_get_type(), nullptr));
  *stream->bytes = bytes;
  return G_INPUT_STREAM(stream);
}

TEST(StreamRequestBodyTest, ACountThatFailsFailsTheBodyInsteadOfCuttingIt) {
  for (const size_t size : {size_t{0}, size_t{9}, size_t{200000}}) {
    MainThreadTasks tasks;
    GInputStreamBodySource source(StreamOf(Pattern(size)), StreamFailingAfter(Pattern(size)), tasks.Poster());
    // Even with zero bytes before the failure, the count throws rather than reporting 0.
    EXPECT_THROW(source.CountLength(UINT64_MAX), Error) << size << " bytes before the failure";
    EXPECT_THROW(source.CountLength(UINT64_MAX), Error) << size << ": a later count fails as well";
  }
}

TEST(StreamRequestBodyTest, NoStreamIsAnEmptyBody) {
  MainThreadTasks tasks;
  // Null streams count as zero bytes and read as empty.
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
    // This poster keeps tasks instead of running them, so whatever the destructor posts stays
    // pending until the test runs it.
    GInputStreamBodySource source(reading, counting, [&](std::function<void()> task) { held.push_back(task); });
    EXPECT_EQ(source.CountLength(100), 3u);
  }
  // Destroying the source posted exactly one task.
  ASSERT_EQ(held.size(), 1u);
  // A weak pointer is cleared only when its object is finalized, so both still being set shows the
  // destructor released nothing itself.
  EXPECT_NE(reading_alive, nullptr) << "dropped before the main thread's turn";
  EXPECT_NE(counting_alive, nullptr);
  held[0]();
  EXPECT_EQ(reading_alive, nullptr);
  EXPECT_EQ(counting_alive, nullptr);
}

}  // namespace
}  // namespace kestrune::engine
