// IPC requests from the PHP side: framing, the stored values and file masks.
#include <cstring>

#include "base/error.h"
#include "ipc/ipc_framing.h"
#include "ipc/ipc_paths.h"
#include "ipc/ipc_value_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  size_t at = 0;
  // Hands out the input's bytes in sequence; when fewer than count remain it returns false and
  // consumes nothing, and the third argument is ignored.
  const auto read = [&](void* buffer, size_t count, bool) {
    if (size - at < count) return false;
    std::memcpy(buffer, data + at, count);
    at += count;
    return true;
  };
  try {
    // The loop ends when ReadIpcRequest yields nothing, and a FormatError from framing or parsing
    // ends it as well.
    while (auto frame = ReadIpcRequest(read)) {
      const TStreamStorage storage = TStreamStorage::Parse(frame->data);
      (void)storage;
    }
  } catch (const FormatError&) {
  }
  // The same bytes are read again as text: the part before the first newline and everything after
  // it go to MatchesFileMask.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t split = text.find('\n');
  if (split != std::string_view::npos) MatchesFileMask(text.substr(0, split), text.substr(split + 1));
  return 0;
}
