#include "scheme/scheme_site_archive.h"

namespace kestrune {

std::optional<std::string> DeCompressorSiteArchive::Extract(std::string_view package_path) {
  const TMyZVAFile* entry = reader_.FindEntry(package_path);
  if (!entry) return std::nullopt;
  return reader_.ExtractToMemory(entry);
}

}  // namespace kestrune
