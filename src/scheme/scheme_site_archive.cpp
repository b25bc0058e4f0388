#include "scheme/scheme_site_archive.h"

#include "scheme/archive_entry_body.h"

namespace kestrune {

std::optional<std::string> DeCompressorSiteArchive::Extract(std::string_view package_path) {
  const TMyZVAFile* entry = reader_.FindEntry(package_path);
  if (!entry) return std::nullopt;
  if (auto cached = cache_.Find(entry)) return *cached;
  return reader_.ExtractToMemory(entry);
}

std::unique_ptr<SchemeBody> DeCompressorSiteArchive::OpenBody(std::string_view package_path, bool ranged) {
  const TMyZVAFile* entry = reader_.FindEntry(package_path);
  if (!entry) return nullptr;
  return OpenArchiveEntryBody(reader_, *entry, cache_, entry, ranged);
}

std::unique_ptr<SchemeBody> DeCompressorSiteArchive::OpenBodyInMemory(std::string_view package_path) {
  // Loading the table would read the archive: not here.
  if (!reader_.TableLoaded()) return nullptr;
  const TMyZVAFile* entry = reader_.FindEntry(package_path);
  if (!entry) return nullptr;
  auto cached = cache_.Find(entry);
  return cached ? std::make_unique<SharedBytesSchemeBody>(std::move(cached)) : nullptr;
}

}  // namespace kestrune
