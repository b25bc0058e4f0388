// Resource archives of the executable.
#include "base/error.h"
#include "package/resource_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  MemoryTarget out;
  try {
    // Only a FormatError counts as a rejected archive; any other exception escapes the fuzzer and
    // is reported as a finding.
    UnpackResourceArchive({reinterpret_cast<const char*>(data), size}, out);
  } catch (const FormatError&) {
  }
  return 0;
}
