/*
 * A cached copy is served first. A ranged request for a stored entry, or for one too large to
 * cache, is streamed. Any other entry is decoded whole into shared bytes, which are also cached
 * when a key is given.
 */
#include "scheme/archive_entry_body.h"

#include <algorithm>

namespace kestrune {

std::unique_ptr<engine::BodyReader> OpenArchiveEntryBody(TZVDeCompressor& reader, const TMyZVAFile& entry,
                                                         DecodedEntryCache& cache, const void* cache_key, bool ranged) {
  if (cache_key)
    if (auto cached = cache.Find(cache_key)) return std::make_unique<SharedBytesBodyReader>(std::move(cached));
  const bool compressed = entry.Method == MethodBrotli || entry.Method == MethodBrotliX86;
  // A negative OriginalSize counts as 0, so the cache check never sees a wrapped huge value.
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(entry.OriginalSize, 0));
  if (ranged && (!compressed || !cache.Accepts(size)))
    return std::make_unique<EntryStreamBodyReader>(reader.OpenEntryStream(entry));
  auto bytes = std::make_shared<const std::string>(reader.ExtractToMemory(&entry));
  if (cache_key) cache.Insert(cache_key, bytes);
  return std::make_unique<SharedBytesBodyReader>(std::move(bytes));
}

}  // namespace kestrune
