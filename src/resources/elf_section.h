// Finds a named section of a 64-bit little-endian ELF file through its section headers,
// reading only the headers, the section-name table and the section itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

struct ElfSection {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Reads exactly `size` bytes at `offset` of the file (callers keep both within the file).
using ReadFileBytes = std::function<std::string(uint64_t offset, size_t size)>;

// The file position of the section called `name`, or nullopt when the file has no such section.
// Throws FormatError when the file is not a 64-bit little-endian ELF file or its headers point
// outside the file.
std::optional<ElfSection> FindElfSection(uint64_t file_size, const ReadFileBytes& read, std::string_view name);
std::optional<ElfSection> FindElfSection(std::string_view file_bytes, std::string_view name);

// The bytes of the section called `name` of the file at `path`; nullopt when there is none.
// Throws Error when the file cannot be read, FormatError when it is malformed.
std::optional<std::string> ReadElfSection(const std::filesystem::path& path, std::string_view name);

}  // namespace kestrune
