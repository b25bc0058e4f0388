// The archive reader pool of the local web server.
#include "package/decompressor_pool.h"

#include "base/error.h"
#include "base/scope_guard.h"

namespace kestrune {

// The key is set before the file table is checked; if the check throws, the members already made
// are destroyed, decompressor_ before stream_.
TDecompressorInfo::TDecompressorInfo(const std::string& file_name, int64_t sfx_position, const ArchiveKey& key) {
  stream_ = os::RandomAccessFile::Open(file_name);
  decompressor_ = std::make_unique<TZVDeCompressor>(*stream_, sfx_position);
  decompressor_->SetKey(key.key, key.iv_low, key.iv_high);
  if (!ArchiveHasFiles(*decompressor_)) throw Error("Failed to load file table in decompression thread");
}

TDecompressorInfo::~TDecompressorInfo() {
  decompressor_.reset();  // the reader goes before the file it reads
  stream_.reset();
}

TDecompressorPool::TDecompressorPool(std::string file_name, int64_t sfx_position, ArchiveKey key)
    : file_name_(std::move(file_name)), sfx_position_(sfx_position), key_(key) {}

TDecompressorPool::~TDecompressorPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  decompressors_.clear();
}

TZVDeCompressor* TDecompressorPool::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (lent_ >= kMaxLent && wait_observer_) wait_observer_();
  // The predicate is checked again after every wakeup, so at most kMaxLent slots are ever taken.
  slot_free_.wait(lock, [this] { return lent_ < kMaxLent; });
  // The slot is counted before a reader is found, so a reader still being made outside the lock
  // counts toward the limit.
  ++lent_;
  for (const auto& info : decompressors_) {
    if (!info->busy_) {
      info->busy_ = true;
      return info->decompressor();
    }
  }
  // Making a reader decodes the whole table: do it outside the lock, holding the slot.
  lock.unlock();
  std::unique_ptr<TDecompressorInfo> made;
  {
    // When making the reader throws, this gives the slot back and wakes one waiter; the lock is
    // retaken only around the decrement.
    OnFailure free_slot([&] {
      lock.lock();
      --lent_;
      lock.unlock();
      slot_free_.notify_one();
    });
    made = std::make_unique<TDecompressorInfo>(file_name_, sfx_position_, key_);
  }
  // busy_ is set before the reader enters the list, so once the lock is retaken no other Acquire
  // can take it.
  made->busy_ = true;
  TZVDeCompressor* reader = made->decompressor();
  lock.lock();
  decompressors_.push_back(std::move(made));
  return reader;
}

bool TDecompressorPool::Release(TZVDeCompressor* reader) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TDecompressorInfo* info = FindLocked(reader);
    // lent_ changes only when a lent reader comes back, so a double release cannot take it below
    // the number of readers out.
    if (!info || !info->busy_) return false;
    info->busy_ = false;
    --lent_;
  }
  // The notify comes after the lock is dropped, so the woken thread does not block on the mutex at
  // once.
  slot_free_.notify_one();
  return true;
}

// The caller must hold mutex_.
TDecompressorInfo* TDecompressorPool::FindLocked(const TZVDeCompressor* reader) const {
  for (const auto& info : decompressors_)
    if (info->decompressor() == reader) return info.get();
  return nullptr;
}

const TDecompressorInfo* TDecompressorPool::Find(const TZVDeCompressor* reader) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindLocked(reader);
}

size_t TDecompressorPool::ReaderCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decompressors_.size();
}

int TDecompressorPool::LentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lent_;
}

void TDecompressorPool::SetWaitObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  wait_observer_ = std::move(observer);
}

}  // namespace kestrune
