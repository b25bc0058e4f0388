// Archives carried among the executable's resources ("CLIB", "BAP", "BAPO"): a 24-byte header and
// one brotli stream whose output went through the x86 branch filter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "package/extract_target.h"

namespace kestrune {

inline constexpr size_t kResourceArchiveHeaderSize = 24;

// The header fields; the reader relies only on the unpacked size, which bounds the output.
struct ResourceArchiveInfo {
  uint32_t checksum = 0;  // CRC-32 of the unpacked data as the writer recorded it
  int64_t stored_size = 0;
  int64_t unpacked_size = 0;
  uint32_t actual_checksum = 0;  // CRC-32 of what was unpacked
  bool checksum_matches() const { return checksum == actual_checksum; }
};

// Unpacks the whole resource into dest and rewinds it; always returns true, failures throw
// (a resource shorter than its header: "Stream read error"; damaged brotli data:
// EBrotliDecompressionError, also when the data would unpack to more or fewer bytes than the
// header records). The checksum is reported in `info`, never enforced.
bool UnpackResourceArchive(std::string_view resource, ExtractTarget& dest, ResourceArchiveInfo* info = nullptr);

}  // namespace kestrune
