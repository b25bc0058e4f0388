// A request body over the body streams WebKit gives for a request, read on a worker thread as
// the request is answered, so no body is ever held whole.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/engine/resource_request.h"

namespace kestrune::engine {

// Reads one stream and counts another over the same body (WebKit makes a fresh stream for each
// call). Both are taken with their references; null stands for an empty body. A read error of
// the counting stream fails the count, then and at every later count.
// Every reference the source holds is dropped in a task given to `on_main_thread`, since
// WebKit's stream objects live on the main thread.
class GInputStreamBodySource final : public RequestBodySource {
 public:
  using OnMainThread = std::function<void(std::function<void()>)>;
  GInputStreamBodySource(GInputStream* reading, GInputStream* counting, OnMainThread on_main_thread);
  ~GInputStreamBodySource() override;
  GInputStreamBodySource(const GInputStreamBodySource&) = delete;
  GInputStreamBodySource& operator=(const GInputStreamBodySource&) = delete;

  size_t Read(std::span<char> buffer) override;
  uint64_t CountLength(uint64_t most) override;

 private:
  GInputStream* reading_;
  GInputStream* counting_;
  OnMainThread on_main_thread_;
  uint64_t counted_ = 0;
  bool count_ended_ = false;
  std::string count_failure_;
};

}  // namespace kestrune::engine
