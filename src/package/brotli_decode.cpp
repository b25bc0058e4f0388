// Streaming brotli decoding over libbrotlidec, with the archive's keyed framing and x86 filter.
#include "package/brotli_decode.h"

#include <brotli/decode.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "package/archive_errors.h"
#include "package/cipher_modes.h"
#include "package/x86_branch_filter.h"

namespace kestrune {
namespace {

struct DecoderDeleter {
  // The deleter lets the unique_ptr destroy the decoder on every exit, including throws.
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

[[noreturn]] void ThrowDecoderError(BrotliDecoderState* state) {
  throw EBrotliDecompressionError(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)));
}

// Feeds the decoder from `next_input` (which fills up to `size` bytes of the buffer and returns
// their count, 0 when nothing is left) and hands every block of output to dest.
void RunDecoder(const std::function<size_t(uint8_t*, size_t)>& next_input, ExtractTarget& dest, int64_t expected_size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) throw EBrotliDecompressionError("brotli decoder could not be created");
  // One piece-sized input buffer is reused for every refill.
  const auto input = std::make_unique_for_overwrite<uint8_t[]>(kArchivePieceSize);
  size_t available_in = 0;
  const uint8_t* next_in = nullptr;
  int64_t produced = 0;
  for (;;) {
    size_t available_out = 0;
    // No output buffer is given (available_out 0), so decoded bytes stay in the decoder and are
    // taken below.
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
    while (BrotliDecoderHasMoreOutput(state.get())) {
      size_t size = 0;
      const uint8_t* output = BrotliDecoderTakeOutput(state.get(), &size);
      // Checked before the write, so dest never gets bytes past the recorded size. For example,
      // with 100 expected and 90 produced, a 20-byte block throws.
      if (expected_size >= 0 && static_cast<int64_t>(size) > expected_size - produced)
        throw EBrotliDecompressionError("brotli output exceeds the recorded size");
      dest.Write(output, size);
      produced += static_cast<int64_t>(size);
    }
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_ERROR) ThrowDecoderError(state.get());
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      const size_t got = next_input(input.get(), kArchivePieceSize);
      // Input that runs out while the decoder still wants more is reported as a decoder error.
      if (got == 0) ThrowDecoderError(state.get());
      next_in = input.get();
      available_in = got;
    }
  }
  // Reached only on success, so a stream that ends early with fewer bytes than recorded also
  // fails.
  if (expected_size >= 0 && produced < expected_size)
    throw EBrotliDecompressionError("brotli output is shorter than the recorded size");
}

}  // namespace

void DecryptArchivePiece(const ArchiveKey& key, uint8_t* buffer, size_t length) {
  DecryptBuffer(buffer, length, key.key, key.iv_low, key.iv_high);
}

size_t BrotliInput::Next(uint8_t* buffer, size_t size) {
  if (key_.empty()) return source_.Read(buffer, size);
  // A new chunk starts with a 4-byte little-endian length; bytes 00 00 01 00 give 65,536.
  if (chunk_left_ == 0) {
    uint8_t length[4];
    if (source_.Read(length, 4) != 4) return 0;
    chunk_left_ = length[0] | (uint32_t{length[1]} << 8) | (uint32_t{length[2]} << 16) | (uint32_t{length[3]} << 24);
  }
  const size_t want = chunk_left_ < size ? chunk_left_ : size;
  const size_t got = source_.Read(buffer, want);
  // RunDecoder asks for kArchivePieceSize bytes, so each read deciphered here is one piece or the
  // rest of a chunk.
  DecryptArchivePiece(key_, buffer, got);
  // A read shorter than the chunk leaves the remainder for later calls. A read of 0 returns 0,
  // which RunDecoder treats as the end of input.
  chunk_left_ -= static_cast<uint32_t>(got);
  return got;
}

void BrotliDecode(SourceCursor& source, ExtractTarget& dest, const ArchiveKey& key, int64_t expected_size) {
  // With a key, decoding goes through the chunked path; without one, the input passes straight
  // through.
  if (!key.empty()) return BrotliDecodeCiphered(source, dest, key, expected_size);
  BrotliInput input(source, key);
  RunDecoder([&](uint8_t* buffer, size_t size) { return input.Next(buffer, size); }, dest, expected_size);
}

void BrotliDecodeCiphered(SourceCursor& source, ExtractTarget& dest, const ArchiveKey& key, int64_t expected_size) {
  BrotliInput input(source, key);
  RunDecoder([&](uint8_t* buffer, size_t size) { return input.Next(buffer, size); }, dest, expected_size);
}

void BrotliDecodeX86(SourceCursor& source, ExtractTarget& dest, const ArchiveKey& key, int64_t expected_size) {
  // The filter runs only after decoding completes, on the whole output held in memory.
  MemoryTarget decoded;
  BrotliDecode(source, decoded, key, expected_size);
  std::string bytes = decoded.Take();
  auto* data = reinterpret_cast<uint8_t*>(bytes.data());
  for (size_t offset = 0; offset < bytes.size(); offset += kArchivePieceSize) {
    const size_t piece = std::min(kArchivePieceSize, bytes.size() - offset);
    // Each piece is filtered with its offset in the whole output, then written.
    X86BranchFilter(data + offset, piece, static_cast<int32_t>(offset));
    dest.Write(data + offset, piece);
  }
  dest.Rewind();
}

}  // namespace kestrune
