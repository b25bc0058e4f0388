// Writes a package the way the publication compiler does: a marker block, the scrambled header
// block, the sizes (internal, site, runtime) and the archives (runtime, internal, site), appended
// to a copy of an executable. Archives are taken as finished byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::package_writer {

struct HeaderFields {
  std::string signature = "TWK";
  uint32_t iv_low = 0;
  uint32_t iv_high = 0;
  std::string archive_key;  // at most 61 bytes
  std::string string_key;   // at most 34 bytes
};

// The 122 plain bytes of the header. Throws std::invalid_argument for fields that do not fit.
std::string BuildHeaderBlock(const HeaderFields& fields);

// Scrambles bytes so that the shell's descrambler with the same seed gives them back.
std::string Scramble(std::string_view plain, uint16_t seed);

struct PackageParts {
  std::string header_block;  // plain bytes, scrambled with the package seed when assembled
  std::string runtime_archive;
  std::string internal_archive;
  std::string site_archive;
  // Values written in place of the true ones, to make damaged packages.
  std::optional<int64_t> header_block_length;
  std::optional<int64_t> internal_size;
  std::optional<int64_t> site_size;
  std::optional<int64_t> runtime_size;
};

std::string AssemblePackage(const PackageParts& parts);

std::string BuildPackage(const HeaderFields& fields, std::string_view runtime_archive,
                         std::string_view internal_archive, std::string_view site_archive);

// Reads the file at shell_path, appends package and writes the result to output_path with the
// shell's permissions. Throws std::runtime_error on a file that cannot be read or written.
void WritePackagedExecutable(const std::string& shell_path, std::string_view package, const std::string& output_path);

}  // namespace kestrune::package_writer
