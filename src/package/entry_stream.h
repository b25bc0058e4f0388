// One entry's decoded bytes read front to back in bounded memory, independent of the reader
// that opened it: a stored entry straight from the archive, a compressed one decoded as it is
// asked for. Passing over bytes of a compressed entry decodes and discards them, so a range near
// the end of a large video costs decoding time, never the entry's size in memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "package/archive_source.h"
#include "platform/os/files/random_access_file.h"

namespace kestrune {

// The last deciphered piece of a keyed stored entry, kept so that small reads decipher it once.
struct StoredPiece {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t start = 0;
  size_t size = 0;  // 0: nothing kept
};

// Reads `count` bytes of a stored entry's content (its first byte at `entry_start` in `source`,
// `size` bytes long) from `position` on, deciphering whole pieces when keyed. The caller has
// bounded position and count by the entry's size. Throws when the archive ends inside them.
void ReadStoredBytes(const os::RandomAccessSource& source, uint64_t entry_start, uint64_t size, const ArchiveKey& key,
                     uint64_t position, uint8_t* buffer, size_t count, StoredPiece& piece);

// Where one entry lies and how it is stored, as checked by the reader that opens it.
struct EntryPlace {
  uint64_t start = 0;       // first stored byte in the source
  uint64_t stored_end = 0;  // no stored byte is read at or past it
  uint64_t size = 0;        // decoded size the table records
  uint8_t method = 0;       // the archive's storage method
};

class EntryStream {
 public:
  // `own_file` (may be null) is the file `source` refers to when the stream reads through a file
  // of its own; otherwise `source` must outlive the stream and allow reads from several threads.
  EntryStream(std::unique_ptr<os::RandomAccessFile> own_file, const os::RandomAccessSource& source, EntryPlace place,
              const ArchiveKey& key);
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;

  // Up to `count` bytes from the current position; fewer only at the end. Throws a FormatError
  // when the stored bytes are damaged or decode to less than the recorded size.
  size_t Read(uint8_t* buffer, size_t count);
  // Moves on by up to `count` bytes (never past the end) and returns how far; the bytes of a
  // compressed entry are decoded when the next read needs what lies after them.
  uint64_t Skip(uint64_t count);
  uint64_t size() const { return place_.size; }
  uint64_t position() const { return position_; }
  // From any thread: a read decoding its way to a far position stops with an Error.
  void Interrupt() { interrupted_.store(true, std::memory_order_relaxed); }

 private:
  class Decoder;
  size_t ReadCompressed(uint8_t* buffer, size_t count);
  // Decodes the next piece of the entry into piece_, after the one it holds.
  void DecodeNextPiece();

  std::unique_ptr<os::RandomAccessFile> own_file_;
  const os::RandomAccessSource& source_;
  const EntryPlace place_;
  const ArchiveKey key_;
  uint64_t position_ = 0;
  StoredPiece piece_;                 // a compressed entry: the decoded piece at piece_.start
  std::unique_ptr<Decoder> decoder_;  // made at the first compressed read
  bool broken_ = false;
  std::atomic<bool> interrupted_{false};
};

}  // namespace kestrune
