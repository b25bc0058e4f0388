// The file of named streams.
#include "base/error.h"
#include "package/named_stream_file.h"

// Every id the file lists is read back, and all of them share one reused string buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  TNamedStreamFile file;
  try {
    file.LoadFromStream({reinterpret_cast<const char*>(data), size});
    std::string stream;
    for (const std::string& id : file.Ids()) file.GetStream(id, stream);
    TNamedStreamFile again;
    again.LoadFromStream(file.SaveToStream());
    // A copy that is saved and loaded again must hold as many entries as the original, or the run
    // traps.
    if (again.Count() != file.Count()) __builtin_trap();
  } catch (const FormatError&) {
  }
  return 0;
}
