// The package header block once descrambled.
#include "base/error.h"
#include "package/package_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  try {
    ParsePackageHeader({reinterpret_cast<const char*>(data), size});
  } catch (const FormatError&) {
  }
  return 0;
}
