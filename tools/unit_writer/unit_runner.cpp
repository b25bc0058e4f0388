#include "unit_writer/unit_runner.h"

#include "base/error.h"
#include "base/text.h"
#include "platform/scripter/compiled_unit.h"
#include "platform/scripter/tree.h"
#include "script/script_calls.h"
#include "script/unit_engine.h"

namespace kestrune::tools {

std::optional<std::string> RunUnitRoutine(std::string_view unit_bytes, const std::string& routine,
                                          const std::vector<std::string>& args) {
  const scripter::CompiledUnit unit = scripter::ReadCompiledUnit(unit_bytes);
  UnitEngine holder(unit.unit_name);
  scripter::Engine& engine = holder.engine();
  engine.LoadCodeFromStream(engine.main_script(), unit_bytes);
  const scripter::Routine* found = engine.RoutineByName(std::string_view(routine));
  if (!found) throw Error(unit.unit_name + ": no routine '" + routine + "'");
  // Fewer arguments are allowed, as in the shell's calls: the missing ones take their defaults.
  if (args.size() > found->params.size())
    throw Error(unit.unit_name + ": '" + found->display_name + "' takes at most " +
                std::to_string(found->params.size()) + " arguments, " + std::to_string(args.size()) + " given");
  std::vector<scripter::Variant> values;
  values.reserve(args.size());
  for (const std::string& arg : args) values.push_back(scripter::Variant::FromUtf8(arg));
  const scripter::Variant result = engine.CallRoutine(*found, values);
  if (!found->is_function) return std::nullopt;
  return ScriptResultText(result);
}

}  // namespace kestrune::tools
