// Test-side resource archive writer.
#include "package_writer/resource_archive_writer.h"

#include <zlib.h>

#include "base/byte_reader.h"
#include "package_writer/archive_writer.h"

namespace kestrune::tools {

// The CRC covers the plain data, not the x86-encoded or compressed body. The signature is cut or
// zero-filled to exactly 4 bytes, followed by the CRC or its override, the compressed size and the
// plain size.
std::string WriteResourceArchive(std::string_view data, const ResourceArchiveOptions& options) {
  const std::string body = BrotliCompress(X86EncodePieces(data), options.quality);
  const auto crc =
      static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
  ByteWriter out;
  std::string signature = options.signature;
  signature.resize(4, '\0');
  out.WriteBytes(signature);
  out.WriteU32(options.checksum.value_or(crc));
  out.WriteU64(body.size());
  out.WriteU64(data.size());
  out.WriteBytes(body);
  return out.Take();
}

}  // namespace kestrune::tools
