// Test-side writer of resource archives ("CLIB", "BAP", "BAPO"): a 24-byte header (signature,
// CRC-32 of the data, body size, data size) and the brotli stream of the x86-encoded data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::tools {

inline constexpr std::string_view kResourceArchiveSignature = "KRSA";

struct ResourceArchiveOptions {
  std::string signature = std::string(kResourceArchiveSignature);  // 4 bytes
  std::optional<uint32_t> checksum;                                // replaces the true CRC-32
  int quality = 5;
};

std::string WriteResourceArchive(std::string_view data, const ResourceArchiveOptions& options = {});

}  // namespace kestrune::tools
