// The container of a compiled unit ("*.zvx"): a header with magic, format version, the unit's
// name, a CRC-32 and the length of the payload, which is the unit's source text in UTF-8.
// The engine compiles the payload when it loads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::scripter {

inline constexpr char kCompiledUnitMagic[4] = {'K', 'V', 'R', 'U'};
inline constexpr uint16_t kCompiledUnitVersion = 1;
inline constexpr size_t kMaxCompiledUnitPayload = 64u << 20;

struct CompiledUnit {
  std::string unit_name;  // UTF-8
  std::string source;     // UTF-8 source text
};

// Reads and checks a container; throws FormatError on a wrong magic, an unknown version, a
// length that runs past the end, bytes after the payload or a checksum mismatch.
CompiledUnit ReadCompiledUnit(std::string_view bytes);

// CRC-32 (IEEE, as zlib computes it) of the payload.
uint32_t CompiledUnitChecksum(std::string_view payload);

}  // namespace kestrune::scripter
