// Compiles the source text of one unit into its tree, resolving names against the unit, the
// units it uses and the engine's host names. Throws CompileError with line and column.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/scripter/tree.h"

namespace kestrune::scripter {

class Engine;

// `unit_label` names the unit in error messages until the source names itself.
std::unique_ptr<Unit> CompileUnit(std::u16string_view source, const std::string& unit_label, Engine& engine);

}  // namespace kestrune::scripter
