/*
 * Wraps zlib's deflate and inflate to turn a whole buffer into one zlib stream and back. The
 * output is gathered through a 4096-byte buffer, and decompression stops with FormatError once the
 * output passes a caller's limit.
 */
#include "publication/zlib_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "base/error.h"

namespace kestrune {
namespace {

constexpr size_t kCompressPiece = size_t{1} << 20;
constexpr size_t kDecompressPiece = 4096;

}  // namespace

std::string CompressStream(std::string_view plain) {
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) throw Error("cannot start zlib compression");
  std::string out;
  char buffer[kDecompressPiece];
  size_t offset = 0;
  int status = Z_OK;
  do {
    // zlib's avail_in is a uInt, so the input is fed in pieces of at most 1 MiB. Empty input
    // yields one empty piece, which is already the last one.
    const size_t piece = std::min(kCompressPiece, plain.size() - offset);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data() + offset));
    stream.avail_in = static_cast<uInt>(piece);
    offset += piece;
    // Only the last piece finishes the stream; earlier ones leave deflate free to hold data back.
    const int flush = offset == plain.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      status = deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (status != Z_STREAM_END);
  deflateEnd(&stream);
  return out;
}

std::string DecompressStream(std::string_view compressed, size_t max_plain_bytes) {
  // The whole input is handed to inflate at once through the uInt avail_in.
  if (compressed.size() > UINT_MAX) throw FormatError("zlib stream too large");
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw Error("cannot start zlib decompression");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[kDecompressPiece];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // With Z_NO_FLUSH, Z_BUF_ERROR means inflate can make no progress, which happens when the
    // input runs out before the stream's end.
    if (status != Z_OK && status != Z_STREAM_END) {
      const std::string why = status == Z_BUF_ERROR ? "the stream ends before its end"
                              : stream.msg          ? stream.msg
                                                    : "damaged data";
      inflateEnd(&stream);
      throw FormatError("zlib stream: " + why);
    }
    out.append(buffer, sizeof buffer - stream.avail_out);
    // Checked after each chunk, so at most one 4096-byte chunk beyond the limit is ever held. With
    // a limit of 10 and a stream of 11 plain bytes, the first chunk already throws. Bytes after
    // the stream's end are not read.
    if (out.size() > max_plain_bytes) {
      inflateEnd(&stream);
      throw FormatError("zlib stream unpacks to more than the limit");
    }
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace kestrune
