// The frames of an IPC connection: a request is an ID length (8 bytes, −1 ends the
// connection), a UTF-16 ID, a data size (8 bytes) and the data; a reply has the same shape with
// an empty ID. All integers little-endian; every length is checked before anything is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The reply's entry that carries, as UTF-8, why a command failed; such a reply has no "r".
inline constexpr std::u16string_view kIpcErrorName = u"e";

// Pieces in which message data is read and written.
inline constexpr size_t kIpcPieceSize = 65536;

struct IpcLimits {
  // The ID is read and dropped; nothing sent by the PHP side comes near this.
  size_t max_id_size = 4096;
  // Requests carry names, paths, variable values and texts to decipher.
  size_t max_data_size = 16 * 1024 * 1024;
};

struct IpcRequestFrame {
  std::string id;    // UTF-16LE bytes as sent
  std::string data;  // the request's value storage
};

// Fills `buffer` with exactly `size` bytes. `frame_start` is true for the first read of a
// frame. Returns false when the peer closed before sending any of them; a close part-way or a
// failing read throws.
using IpcReadExact = std::function<bool(void* buffer, size_t size, bool frame_start)>;

// Reads one request. Empty when the connection ends cleanly (the ID length −1, or a close
// between frames); FormatError for a damaged or oversized frame.
std::optional<IpcRequestFrame> ReadIpcRequest(const IpcReadExact& read, const IpcLimits& limits = {});

// The reply frame's head (ID length 0) and its data-size field; the data follows as it is.
std::string IpcReplyIdPart();
std::string IpcDataSizePart(size_t data_size);

// A whole frame, as the PHP side sends it: for tests and test clients.
std::string EncodeIpcRequest(std::u16string_view id, std::string_view data);
std::string EncodeIpcReply(std::string_view data);
std::string EncodeIpcEnd();

}  // namespace kestrune
