// Reading request frames and writing reply frames of an IPC connection.
#include "ipc/ipc_framing.h"

#include <algorithm>

#include "base/byte_reader.h"
#include "base/error.h"

namespace kestrune {
namespace {

// Reads an 8-byte little-endian length. At a frame's start a peer close is a clean end, reported
// through *closed with 0; elsewhere it throws naming the field `what`.
int64_t ReadLength(const IpcReadExact& read, bool frame_start, bool* closed, const char* what) {
  uint8_t bytes[8];
  if (!read(bytes, sizeof bytes, frame_start)) {
    if (frame_start) {
      *closed = true;
      return 0;
    }
    throw FormatError(std::string("IPC connection closed before the ") + what);
  }
  ByteReader reader(bytes, sizeof bytes);
  return reader.ReadI64();
}

// Grows with the bytes that arrive: a length that promises much and sends little costs only what
// was sent.
void ReadBody(const IpcReadExact& read, std::string& out, size_t size, const char* what) {
  out.clear();
  size_t done = 0;
  while (done < size) {
    // For a 200000-byte body the buffer grows to 65536, 131072, 196608, then 200000 bytes, each
    // read filling only the new piece.
    const size_t piece = std::min(kIpcPieceSize, size - done);
    out.resize(done + piece);
    if (!read(out.data() + done, piece, false))
      throw FormatError(std::string("IPC connection closed inside the ") + what);
    done += piece;
  }
}

}  // namespace

std::optional<IpcRequestFrame> ReadIpcRequest(const IpcReadExact& read, const IpcLimits& limits) {
  bool closed = false;
  const int64_t id_length = ReadLength(read, true, &closed, "ID length");
  // −1 is the end marker; any other negative or too large ID length is a damaged frame.
  if (closed || id_length == -1) return std::nullopt;
  if (id_length < 0 || static_cast<uint64_t>(id_length) > limits.max_id_size)
    throw FormatError("IPC request ID length " + std::to_string(id_length) + " is outside 0.." +
                      std::to_string(limits.max_id_size));

  IpcRequestFrame frame;
  ReadBody(read, frame.id, static_cast<size_t>(id_length), "request ID");

  const int64_t data_size = ReadLength(read, false, &closed, "data size");
  // A data size of zero or below reads no data, and the frame is returned with empty data.
  if (data_size > 0) {
    if (static_cast<uint64_t>(data_size) > limits.max_data_size)
      throw FormatError("IPC request of " + std::to_string(data_size) + " bytes exceeds the limit of " +
                        std::to_string(limits.max_data_size));
    ReadBody(read, frame.data, static_cast<size_t>(data_size), "request data");
  }
  return frame;
}

// The reply's ID length 0, as eight zero bytes; no ID bytes follow.
std::string IpcReplyIdPart() { return std::string(8, '\0'); }

std::string IpcDataSizePart(size_t data_size) {
  ByteWriter writer;
  writer.WriteU64(data_size);
  return writer.Take();
}

std::string EncodeIpcRequest(std::u16string_view id, std::string_view data) {
  ByteWriter writer;
  // The length counts bytes, two per UTF-16 unit: the ID u"ab" gives 4.
  writer.WriteU64(id.size() * 2);
  for (char16_t unit : id) writer.WriteU16(unit);
  writer.WriteU64(data.size());
  writer.WriteBytes(data);
  return writer.Take();
}

std::string EncodeIpcReply(std::string_view data) {
  return IpcReplyIdPart() + IpcDataSizePart(data.size()) + std::string(data);
}

// Eight 0xFF bytes read as the int64 −1, which ReadIpcRequest takes as the end of the connection.
std::string EncodeIpcEnd() { return std::string(8, '\xFF'); }

}  // namespace kestrune
