#include "platform/engine/stream_request_body.h"

#include <string>
#include <vector>

#include "base/error.h"

namespace kestrune::engine {

GInputStreamBodySource::GInputStreamBodySource(GInputStream* reading, GInputStream* counting,
                                               OnMainThread on_main_thread)
    : reading_(reading), counting_(counting), on_main_thread_(std::move(on_main_thread)) {}

GInputStreamBodySource::~GInputStreamBodySource() {
  // Dropped by hand in the task; a task discarded at shutdown leaks them.
  on_main_thread_([reading = reading_, counting = counting_] {
    if (reading) g_object_unref(reading);
    if (counting) g_object_unref(counting);
  });
}

size_t GInputStreamBodySource::Read(std::span<char> buffer) {
  if (!reading_ || buffer.empty()) return 0;
  g_autoptr(GError) error = nullptr;
  const gssize got = g_input_stream_read(reading_, buffer.data(), buffer.size(), nullptr, &error);
  if (got < 0) throw Error(std::string("the request body could not be read: ") + error->message);
  return static_cast<size_t>(got);
}

uint64_t GInputStreamBodySource::CountLength(uint64_t most) {
  if (!count_failure_.empty()) throw Error(count_failure_);
  std::vector<char> buffer;
  while (!count_ended_ && counted_ <= most) {
    if (!counting_) {
      count_ended_ = true;
      break;
    }
    if (buffer.empty()) buffer.resize(64 * 1024);
    g_autoptr(GError) error = nullptr;
    const gssize got = g_input_stream_read(counting_, buffer.data(), buffer.size(), nullptr, &error);
    if (got < 0) {
      // What was counted is not the body's length: taken as one, PHP would read a cut body as whole.
      count_failure_ = std::string("the request body could not be counted: ") + error->message;
      throw Error(count_failure_);
    }
    if (got == 0) {
      count_ended_ = true;
    } else {
      counted_ += static_cast<uint64_t>(got);
    }
  }
  return counted_ > most ? most + 1 : counted_;
}

}  // namespace kestrune::engine
