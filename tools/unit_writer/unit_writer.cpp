#include "unit_writer/unit_writer.h"

#include "base/byte_reader.h"
#include "base/error.h"
#include "platform/scripter/compiled_unit.h"
#include "platform/scripter/engine.h"
#include "script/unit_engine.h"

namespace kestrune::tools {

std::string WriteCompiledUnit(std::string_view unit_name, std::string_view source) {
  if (unit_name.size() > 0xFFFF) throw Error("unit name too long");
  if (source.size() > scripter::kMaxCompiledUnitPayload) throw Error("unit source too large");
  ByteWriter w;
  w.WriteBytes(std::string_view(scripter::kCompiledUnitMagic, 4));
  w.WriteU16(scripter::kCompiledUnitVersion);
  w.WriteU16(0);
  w.WriteU16(static_cast<uint16_t>(unit_name.size()));
  w.WriteBytes(unit_name);
  w.WriteU32(static_cast<uint32_t>(source.size()));
  w.WriteU32(scripter::CompiledUnitChecksum(source));
  w.WriteBytes(source);
  return w.Take();
}

std::string CompileToUnit(std::string_view unit_name, std::string_view source) {
  UnitEngine unit{std::string(unit_name)};
  scripter::Engine& engine = unit.engine();
  engine.main_script().set_unit_name(std::string(unit_name));
  engine.main_script().SetSourceUtf8(source);
  engine.Compile();
  return WriteCompiledUnit(unit_name, source);
}

}  // namespace kestrune::tools
