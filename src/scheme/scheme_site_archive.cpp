/*
 * Answers the request core's lookups in the site archive: each call first finds the entry through
 * the reader, then serves it from the decoded-entry cache when it is there, keyed by the entry
 * record's address.
 */
#include "scheme/scheme_site_archive.h"

#include <exception>

#include "scheme/archive_entry_body.h"

namespace kestrune {

std::optional<std::string> DeCompressorSiteArchive::Extract(std::string_view package_path) {
  const TMyZVAFile* entry = reader_.FindEntry(package_path);
  if (!entry) return std::nullopt;
  // A cache hit returns a copy of the cached bytes; a miss decodes without filling the cache, so
  // only bodies opened through OpenBodyAtOnce or OpenArchiveEntryBody add entries.
  if (auto cached = cache_.Find(entry)) return *cached;
  return reader_.ExtractToMemory(entry);
}

std::unique_ptr<engine::BodyReader> DeCompressorSiteArchive::OpenBody(std::string_view package_path, bool ranged) {
  const TMyZVAFile* entry = reader_.FindEntry(package_path);
  if (!entry) return nullptr;
  return OpenArchiveEntryBody(reader_, *entry, cache_, entry, ranged);
}

std::unique_ptr<engine::BodyReader> DeCompressorSiteArchive::OpenBodyAtOnce(std::string_view package_path) {
  // Loading the table would read the whole of it: not here.
  if (!reader_.TableLoaded()) return nullptr;
  const TMyZVAFile* entry = reader_.FindEntry(package_path);
  if (!entry) return nullptr;
  if (auto cached = cache_.Find(entry)) return std::make_unique<SharedBytesBodyReader>(std::move(cached));
  // Both sizes must fit, so an entry that packs small but decodes large still goes to a worker.
  constexpr auto kLargest = static_cast<int64_t>(kLargestEntryAtOnce);
  if (entry->OriginalSize > kLargest || entry->StoredSize > kLargest) return nullptr;
  std::shared_ptr<const std::string> bytes;
  try {
    bytes = std::make_shared<const std::string>(reader_.ExtractToMemory(entry));
  } catch (const std::exception&) {
    return nullptr;  // the worker's lookup meets the fault again and answers it
  }
  // Filled before the reader is made, so a second request for the same page is a cache hit.
  cache_.Insert(entry, bytes);
  return std::make_unique<SharedBytesBodyReader>(std::move(bytes));
}

}  // namespace kestrune
