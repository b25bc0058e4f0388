// The bound on a request body a page may send. A body over it is refused whole: a short body
// handed on would look complete to the page's script.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/engine/resource_request.h"

namespace kestrune::engine {

inline constexpr size_t kMaxRequestBody = 512u * 1024 * 1024;

// The whole body of the stream (empty for none), or nullopt when it holds more than limit bytes.
// Reading stops at the first byte past the limit, and at a read error as at the body's end.
std::optional<std::string> ReadBoundedBody(GInputStream* stream, size_t limit);

// The answer to a request whose body was refused.
ResourceResponse RequestBodyTooLarge(size_t limit);

}  // namespace kestrune::engine
