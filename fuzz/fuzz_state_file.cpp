// The state file's outer layer: the zlib stream around its document, unpacked within a bound,
// and the document read from what it holds. What unpacks never exceeds the bound and packs again
// to the same bytes.
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/xml/document.h"
#include "publication/zlib_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  constexpr size_t kBound = 1 << 20;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string plain;
  try {
    plain = DecompressStream(bytes, kBound);
  } catch (const FormatError&) {
    return 0;
  }
  if (plain.size() > kBound) __builtin_trap();
  if (DecompressStream(CompressStream(plain), kBound) != plain) __builtin_trap();
  try {
    xml::Document document;
    document.Load(plain);
  } catch (const FormatError&) {
  }
  return 0;
}
