// Test-side named-stream file writer.
#include "package_writer/named_stream_writer.h"

#include "base/byte_reader.h"

namespace kestrune::tools {

// The output is the eight magic bytes, a 32-bit record count, then for each record a 16-bit name
// length, the name bytes, a 32-bit data size and the data bytes. The count and each size take
// their override when one is set, and a negative override is written as its wrapped unsigned
// value.
std::string WriteNamedStreamFile(const std::vector<NamedStreamRecord>& records, const NamedStreamOptions& options) {
  std::string magic = {1, 2, 3, 4, 5, 6, 7, 8};
  // An index outside 0..7 leaves the magic as it is. XOR with 0x40 always changes the chosen byte,
  // so the damage can never cancel out.
  if (options.changed_magic_byte >= 0 && options.changed_magic_byte < 8)
    magic[static_cast<size_t>(options.changed_magic_byte)] ^= 0x40;
  ByteWriter out;
  out.WriteBytes(magic);
  out.WriteU32(static_cast<uint32_t>(options.count_field.value_or(static_cast<int32_t>(records.size()))));
  for (const NamedStreamRecord& record : records) {
    out.WriteU16(static_cast<uint16_t>(record.name.size()));
    out.WriteBytes(record.name);
    out.WriteU32(static_cast<uint32_t>(record.size_field.value_or(static_cast<int32_t>(record.data.size()))));
    out.WriteBytes(record.data);
  }
  return out.Take();
}

}  // namespace kestrune::tools
