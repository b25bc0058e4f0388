// The site archive as the local server reads it: through readers borrowed from a pool for each
// lookup, with decoded entries kept in a cache bounded like the private scheme's, so a hot
// static page is answered from memory instead of being read and decoded on every request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "package/decompressor_pool.h"
#include "scheme/decoded_entry_cache.h"
#include "scheme/scheme_context.h"

namespace kestrune {

class PooledSiteArchive final : public SchemeSiteArchive {
 public:
  explicit PooledSiteArchive(TDecompressorPool& pool, size_t cache_budget = kCacheBudget);

  static constexpr size_t kCacheBudget = size_t{16} << 20;
  static constexpr size_t kLargestCachedEntry = size_t{1} << 20;

  bool HasEntry(std::string_view package_path) override;
  std::optional<std::string> Extract(std::string_view package_path) override;
  std::unique_ptr<engine::BodyReader> OpenBody(std::string_view package_path, bool ranged) override;

  const DecodedEntryCache& cache() const { return cache_; }

 private:
  // The readers' tables are copies of one table: an entry is known by its place in it, and the
  // cache's key for it is that place in an array of one byte per entry.
  const void* KeyOf(TZVDeCompressor& reader, const TMyZVAFile& entry);
  // The entry's decoded bytes, from the cache or decoded now (and kept when they fit); null
  // when there is no such entry.
  std::shared_ptr<const std::string> Decoded(std::string_view package_path);

  TDecompressorPool& pool_;
  DecodedEntryCache cache_;
  std::once_flag keys_made_;
  std::unique_ptr<char[]> keys_;
  size_t key_count_ = 0;
};

}  // namespace kestrune
