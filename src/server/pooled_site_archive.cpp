// Entry lookups through borrowed readers, and the decoded-entry cache in front of them.
#include "server/pooled_site_archive.h"

#include "scheme/archive_entry_body.h"

namespace kestrune {

// The cache is given both the total byte budget and the largest entry size it may hold.
PooledSiteArchive::PooledSiteArchive(TDecompressorPool& pool, size_t cache_budget)
    : pool_(pool), cache_(cache_budget, kLargestCachedEntry) {}

bool PooledSiteArchive::HasEntry(std::string_view package_path) {
  // Each call borrows its own reader, so lookups from several connection threads need no shared
  // reader.
  TDecompressorPool::Lease reader(pool_);
  return reader->FindEntry(package_path) != nullptr;
}

const void* PooledSiteArchive::KeyOf(TZVDeCompressor& reader, const TMyZVAFile& entry) {
  // The key array is sized once, from the first reader that asks; it assumes every pooled reader
  // has the same entry count.
  std::call_once(keys_made_, [&] {
    key_count_ = static_cast<size_t>(reader.GetFileCount());
    keys_ = std::make_unique<char[]>(key_count_);
  });
  const TMyZVAFile* first = reader.GetEntry(0);
  // The key is the entry's index in the reader's own table, so the same entry gives the same key
  // through any reader; index 5 maps to &keys_[5]. An index at or past the count yields null.
  const auto index = static_cast<size_t>(&entry - first);
  return index < key_count_ ? &keys_[index] : nullptr;
}

std::shared_ptr<const std::string> PooledSiteArchive::Decoded(std::string_view package_path) {
  TDecompressorPool::Lease reader(pool_);
  const TMyZVAFile* entry = reader->FindEntry(package_path);
  if (!entry) return nullptr;
  const void* key = KeyOf(*reader, *entry);
  // A null key skips the cache both ways, so such an entry is decoded on every call.
  if (key)
    if (auto cached = cache_.Find(key)) return cached;
  // The bytes are shared, so the cache and the caller hold one string.
  auto bytes = std::make_shared<const std::string>(reader->ExtractToMemory(entry));
  if (key) cache_.Insert(key, bytes);
  return bytes;
}

std::optional<std::string> PooledSiteArchive::Extract(std::string_view package_path) {
  auto bytes = Decoded(package_path);
  if (!bytes) return std::nullopt;
  // Extract hands back its own copy of the shared bytes.
  return *bytes;
}

std::unique_ptr<engine::BodyReader> PooledSiteArchive::OpenBody(std::string_view package_path, bool ranged) {
  TDecompressorPool::Lease reader(pool_);
  const TMyZVAFile* entry = reader->FindEntry(package_path);
  if (!entry) return nullptr;
  // A streamed body reads through the reader's file, which the pool keeps open while it lives.
  return OpenArchiveEntryBody(*reader, *entry, cache_, KeyOf(*reader, *entry), ranged);
}

}  // namespace kestrune
