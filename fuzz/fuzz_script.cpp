// Script source and compiled units.
#include "platform/scripter/compiled_unit.h"
#include "platform/scripter/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    // The same bytes are tried as a compiled unit and then, in a fresh engine, as main-script
    // source; a std::exception only ends its own step.
    scripter::ReadCompiledUnit(bytes);
  } catch (const std::exception&) {
  }
  scripter::Engine engine;
  try {
    engine.main_script().SetSourceUtf8(bytes);
    engine.Compile();
  } catch (const std::exception&) {
  }
  return 0;
}
