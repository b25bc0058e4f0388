#include "platform/scripter/compiled_unit.h"

#include <zlib.h>

#include <cstring>

#include "base/byte_reader.h"
#include "base/text.h"

namespace kestrune::scripter {

uint32_t CompiledUnitChecksum(std::string_view payload) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* data = reinterpret_cast<const Bytef*>(payload.data());
  size_t left = payload.size();
  while (left > 0) {
    const uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, data, chunk);
    data += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

CompiledUnit ReadCompiledUnit(std::string_view bytes) {
  ByteReader reader(bytes);
  if (!reader.CanRead(4) || std::memcmp(bytes.data(), kCompiledUnitMagic, 4) != 0)
    throw FormatError("not a compiled unit: wrong magic");
  reader.Skip(4);
  const uint16_t version = reader.ReadU16();
  if (version != kCompiledUnitVersion)
    throw FormatError("compiled unit of unknown format version " + std::to_string(version));
  reader.ReadU16();  // flags, none defined
  CompiledUnit unit;
  unit.unit_name = reader.ReadString(reader.ReadU16());
  const uint32_t length = reader.ReadU32();
  const uint32_t checksum = reader.ReadU32();
  if (length > kMaxCompiledUnitPayload) throw FormatError("compiled unit payload too large");
  unit.source = reader.ReadString(length);
  if (!reader.AtEnd()) throw FormatError("compiled unit has bytes after its payload");
  if (CompiledUnitChecksum(unit.source) != checksum) throw FormatError("compiled unit checksum mismatch");
  if (!IsValidUtf8(unit.unit_name) || !IsValidUtf8(unit.source)) throw FormatError("compiled unit text is not UTF-8");
  return unit;
}

}  // namespace kestrune::scripter
