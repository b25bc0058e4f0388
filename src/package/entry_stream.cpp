// Front-to-back reading of one entry: stored bytes straight from the archive, brotli output
// pulled piece by piece from a decoder that keeps only its window.
#include "package/entry_stream.h"

#include <brotli/decode.h>

#include <algorithm>

#include "package/archive_errors.h"
#include "package/archive_reader.h"
#include "package/brotli_decode.h"
#include "package/x86_branch_filter.h"

namespace kestrune {

void ReadStoredBytes(const os::RandomAccessSource& source, uint64_t entry_start, uint64_t size, const ArchiveKey& key,
                     uint64_t position, uint8_t* buffer, size_t count, StoredPiece& piece) {
  if (key.empty()) {
    if (source.ReadAt(entry_start + position, buffer, count) != count) throw ArchiveFormatError(kStreamReadError);
    return;
  }
  // A keyed entry is enciphered piece by piece from its start: decipher whole pieces, pass on
  // the part asked for.
  if (!piece.bytes) piece.bytes = std::make_unique_for_overwrite<uint8_t[]>(kArchivePieceSize);
  size_t done = 0;
  while (done < count) {
    const uint64_t at = position + done;
    const uint64_t piece_start = at / kArchivePieceSize * kArchivePieceSize;
    if (piece.size == 0 || piece.start != piece_start) {
      const size_t piece_size = static_cast<size_t>(std::min<uint64_t>(kArchivePieceSize, size - piece_start));
      piece.size = 0;
      if (source.ReadAt(entry_start + piece_start, piece.bytes.get(), piece_size) != piece_size)
        throw ArchiveFormatError(kStreamReadError);
      DecryptArchivePiece(key, piece.bytes.get(), piece_size);
      piece.start = piece_start;
      piece.size = piece_size;
    }
    const size_t within = static_cast<size_t>(at - piece_start);
    const size_t take = std::min(count - done, piece.size - within);
    std::copy_n(piece.bytes.get() + within, take, buffer + done);
    done += take;
  }
}

// A brotli decoder fed from the entry's stored bytes, filling the buffers it is given.
class EntryStream::Decoder {
 public:
  Decoder(const os::RandomAccessSource& source, const EntryPlace& place, const ArchiveKey& key)
      : cursor_(source, place.start, place.stored_end),
        input_(cursor_, key),
        state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)),
        buffer_(std::make_unique_for_overwrite<uint8_t[]>(kArchivePieceSize)) {
    if (!state_) throw EBrotliDecompressionError("brotli decoder could not be created");
  }
  ~Decoder() { BrotliDecoderDestroyInstance(state_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Fills `out` with up to `want` decoded bytes; fewer only where the stream ends.
  size_t Fill(uint8_t* out, size_t want) {
    size_t available_out = want;
    uint8_t* next_out = out;
    while (available_out > 0 && !finished_) {
      const BrotliDecoderResult result =
          BrotliDecoderDecompressStream(state_, &available_in_, &next_in_, &available_out, &next_out, nullptr);
      if (result == BROTLI_DECODER_RESULT_SUCCESS) finished_ = true;
      if (result == BROTLI_DECODER_RESULT_ERROR) Fail();
      if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        available_in_ = input_.Next(buffer_.get(), kArchivePieceSize);
        if (available_in_ == 0) Fail();
        next_in_ = buffer_.get();
      }
    }
    return want - available_out;
  }

 private:
  [[noreturn]] void Fail() {
    throw EBrotliDecompressionError(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
  }

  SourceCursor cursor_;
  BrotliInput input_;
  BrotliDecoderState* state_;
  std::unique_ptr<uint8_t[]> buffer_;
  const uint8_t* next_in_ = nullptr;
  size_t available_in_ = 0;
  bool finished_ = false;
};

EntryStream::EntryStream(std::unique_ptr<os::RandomAccessFile> own_file, const os::RandomAccessSource& source,
                         EntryPlace place, const ArchiveKey& key)
    : own_file_(std::move(own_file)), source_(source), place_(place), key_(key) {}

EntryStream::~EntryStream() = default;

size_t EntryStream::Read(uint8_t* buffer, size_t count) {
  count = static_cast<size_t>(std::min<uint64_t>(count, place_.size - position_));
  if (count == 0) return 0;
  if (place_.method == MethodBrotli || place_.method == MethodBrotliX86) return ReadCompressed(buffer, count);
  ReadStoredBytes(source_, place_.start, place_.size, key_, position_, buffer, count, piece_);
  position_ += count;
  return count;
}

uint64_t EntryStream::Skip(uint64_t count) {
  const uint64_t passed = std::min(count, place_.size - position_);
  position_ += passed;
  return passed;
}

size_t EntryStream::ReadCompressed(uint8_t* buffer, size_t count) {
  if (!decoder_) decoder_ = std::make_unique<Decoder>(source_, place_, key_);
  if (!piece_.bytes) piece_.bytes = std::make_unique_for_overwrite<uint8_t[]>(kArchivePieceSize);
  size_t done = 0;
  while (done < count) {
    // Pieces behind the position are decoded and dropped; the stream only moves forward.
    while (position_ >= piece_.start + piece_.size) {
      if (interrupted_.load(std::memory_order_relaxed)) throw Error("reading the entry was interrupted");
      // A decoder that failed once is never asked again: its piece and state are gone.
      if (broken_) throw EBrotliDecompressionError("the entry's decoding broke off earlier");
      broken_ = true;
      DecodeNextPiece();
      broken_ = false;
    }
    const size_t within = static_cast<size_t>(position_ - piece_.start);
    const size_t take = std::min(count - done, piece_.size - within);
    std::copy_n(piece_.bytes.get() + within, take, buffer + done);
    position_ += take;
    done += take;
  }
  return done;
}

void EntryStream::DecodeNextPiece() {
  const uint64_t start = piece_.start + piece_.size;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kArchivePieceSize, place_.size - start));
  piece_.size = 0;
  const size_t got = decoder_->Fill(piece_.bytes.get(), want);
  if (got < want) throw EBrotliDecompressionError("brotli output is shorter than the recorded size");
  // The writer transformed each piece by itself, at its offset in the entry.
  if (place_.method == MethodBrotliX86) X86BranchFilter(piece_.bytes.get(), got, static_cast<int32_t>(start));
  piece_.start = start;
  piece_.size = got;
}

}  // namespace kestrune
