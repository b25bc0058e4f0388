// The archive's brotli decoders: plain, keyed (chunk framing with per-piece decipherment) and
// followed by the x86 branch filter. Output goes to an extraction destination as it is decoded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/archive_source.h"
#include "package/extract_target.h"

namespace kestrune {

// An entry's brotli stream as a decoder takes it in: the stored bytes, or for a keyed archive the
// deciphered content of its chunks (a uint32 length, then that many enciphered bytes, deciphered
// in 65,536-byte pieces each by itself).
class BrotliInput {
 public:
  BrotliInput(SourceCursor& source, const ArchiveKey& key) : source_(source), key_(key) {}
  // Fills up to `size` bytes of `buffer` and returns their count; 0 when nothing is left.
  size_t Next(uint8_t* buffer, size_t size);

 private:
  SourceCursor& source_;
  const ArchiveKey& key_;
  uint32_t chunk_left_ = 0;
};

// expected_size >= 0: the decoded size the caller recorded; decoding stops with
// EBrotliDecompressionError as soon as the output would pass it, and fails when the stream ends
// short of it. A negative value accepts any size.
void BrotliDecode(SourceCursor& source, ExtractTarget& dest, const ArchiveKey& key, int64_t expected_size = -1);

// Keyed framing: chunks of a uint32 length and that many enciphered bytes, deciphered in
// 65,536-byte pieces each by itself.
void BrotliDecodeCiphered(SourceCursor& source, ExtractTarget& dest, const ArchiveKey& key, int64_t expected_size = -1);

// Decodes whole into memory, then writes it to dest through the x86 branch filter, piece by piece.
void BrotliDecodeX86(SourceCursor& source, ExtractTarget& dest, const ArchiveKey& key, int64_t expected_size = -1);

// Deciphers one piece of a keyed archive in place.
void DecryptArchivePiece(const ArchiveKey& key, uint8_t* buffer, size_t length);

}  // namespace kestrune
