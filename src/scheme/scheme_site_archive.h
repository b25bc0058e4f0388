// The request core's view of the publication's site archive, over the package's archive reader.
#pragma once

#include "package/archive_reader.h"
#include "scheme/scheme_context.h"

namespace kestrune {

// Lookups and extractions go straight to the reader, which may be shared between threads once
// configured; a corrupt entry raises the reader's error.
class DeCompressorSiteArchive final : public SchemeSiteArchive {
 public:
  explicit DeCompressorSiteArchive(TZVDeCompressor& reader) : reader_(reader) {}
  bool HasEntry(std::string_view package_path) override { return reader_.FindEntry(package_path) != nullptr; }
  std::optional<std::string> Extract(std::string_view package_path) override;

 private:
  TZVDeCompressor& reader_;
};

}  // namespace kestrune
