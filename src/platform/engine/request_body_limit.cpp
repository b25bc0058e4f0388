#include "platform/engine/request_body_limit.h"

namespace kestrune::engine {

std::optional<std::string> ReadBoundedBody(GInputStream* stream, size_t limit) {
  std::string body;
  if (!stream) return body;
  char buffer[16384];
  for (;;) {
    gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (got <= 0) break;
    if (static_cast<size_t>(got) > limit - body.size()) return std::nullopt;
    body.append(buffer, static_cast<size_t>(got));
  }
  return body;
}

ResourceResponse RequestBodyTooLarge(size_t limit) {
  ResourceResponse response;
  response.status = 413;
  response.status_text = "Payload Too Large";
  response.mime_type = "text/html; charset=utf-8";
  std::string page = "<html><body><h1>413 Payload Too Large</h1><p>The request body is over " +
                     std::to_string(limit) + " bytes.</p></body></html>";
  response.content_length = page.size();
  response.body = std::make_unique<MemoryBodyReader>(std::move(page));
  return response;
}

}  // namespace kestrune::engine
