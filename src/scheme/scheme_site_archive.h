// The request core's view of the publication's site archive, over the package's archive reader.
#pragma once

#include "package/archive_reader.h"
#include "scheme/decoded_entry_cache.h"
#include "scheme/scheme_context.h"

namespace kestrune {

// Lookups and extractions go straight to the reader, which may be shared between threads once
// configured; a corrupt entry raises the reader's error. Decoded entries up to 1 MiB are kept in
// a cache of at most 16 MiB, so hot pages and assets are answered from memory; a small entry's
// first read is decoded at once instead of on a worker.
class DeCompressorSiteArchive final : public SchemeSiteArchive {
 public:
  static constexpr size_t kCacheBudget = size_t{16} << 20;
  static constexpr size_t kLargestCachedEntry = size_t{1} << 20;
  // Entries up to this size, packed and decoded, are decoded on the requesting thread: that takes
  // tens of microseconds, less than the hand-over to a worker and back.
  static constexpr size_t kLargestEntryAtOnce = size_t{64} << 10;

  explicit DeCompressorSiteArchive(TZVDeCompressor& reader, size_t cache_budget = kCacheBudget)
      : reader_(reader), cache_(cache_budget, kLargestCachedEntry) {}
  bool HasEntry(std::string_view package_path) override { return reader_.FindEntry(package_path) != nullptr; }
  std::optional<std::string> Extract(std::string_view package_path) override;
  std::unique_ptr<engine::BodyReader> OpenBody(std::string_view package_path, bool ranged) override;
  std::unique_ptr<engine::BodyReader> OpenBodyAtOnce(std::string_view package_path) override;

  const DecodedEntryCache& cache() const { return cache_; }

 private:
  TZVDeCompressor& reader_;
  DecodedEntryCache cache_;
};

}  // namespace kestrune
