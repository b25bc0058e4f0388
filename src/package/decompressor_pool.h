// Lends archive readers of the site archive to the local web server's connection threads: each
// reader has its own file, at most ten are lent at a time, and returned readers are kept.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "package/archive_reader.h"
#include "platform/os/files/random_access_file.h"

namespace kestrune {

// One pooled reader with the file it reads.
class TDecompressorInfo {
 public:
  // Opens the file and loads the table; throws the open error, or
  // "Failed to load file table in decompression thread" when the archive is unusable.
  TDecompressorInfo(const std::string& file_name, int64_t sfx_position, const ArchiveKey& key);
  ~TDecompressorInfo();

  bool busy() const { return busy_; }
  TZVDeCompressor* decompressor() const { return decompressor_.get(); }

 private:
  friend class TDecompressorPool;
  bool busy_ = false;
  std::unique_ptr<os::RandomAccessFile> stream_;
  std::unique_ptr<TZVDeCompressor> decompressor_;
};

class TDecompressorPool {
 public:
  static constexpr int kMaxLent = 10;

  // file_name: the publication file; sfx_position: where its site archive starts; key: the
  // site archive's key and initialisation vector. Makes no reader yet.
  TDecompressorPool(std::string file_name, int64_t sfx_position, ArchiveKey key);
  ~TDecompressorPool();
  TDecompressorPool(const TDecompressorPool&) = delete;
  TDecompressorPool& operator=(const TDecompressorPool&) = delete;

  // Waits while ten readers are lent, then lends an idle reader or makes one. When making one
  // fails, the slot it waited for is given back and the error passes on.
  TZVDeCompressor* Acquire();
  // Marks the reader idle and lets one waiting thread go. A reader that is not lent (unknown, or
  // released twice) changes nothing and gives false.
  bool Release(TZVDeCompressor* reader);
  // The pool entry holding a reader, or nullptr.
  const TDecompressorInfo* Find(const TZVDeCompressor* reader) const;

  size_t ReaderCount() const;
  int LentCount() const;
  // Test hook: called (under the pool's lock) whenever an Acquire has to wait.
  void SetWaitObserver(std::function<void()> observer);

  // Acquires on construction and releases on destruction.
  class Lease {
   public:
    explicit Lease(TDecompressorPool& pool) : pool_(pool), reader_(pool.Acquire()) {}
    ~Lease() { pool_.Release(reader_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    TZVDeCompressor& operator*() const { return *reader_; }
    TZVDeCompressor* operator->() const { return reader_; }

   private:
    TDecompressorPool& pool_;
    TZVDeCompressor* reader_;
  };

 private:
  TDecompressorInfo* FindLocked(const TZVDeCompressor* reader) const;

  const std::string file_name_;
  const int64_t sfx_position_;
  const ArchiveKey key_;
  mutable std::mutex mutex_;
  std::condition_variable slot_free_;
  int lent_ = 0;
  std::vector<std::unique_ptr<TDecompressorInfo>> decompressors_;
  std::function<void()> wait_observer_;
};

}  // namespace kestrune
