// Test-side writer of compiled units: checks that DODudizu source compiles against the names the
// shell gives the engine that runs the unit, and wraps it in the compiled-unit container.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scripter/engine.h"

namespace kestrune::tools {

// The container bytes for a unit named `unit_name` holding `source` (UTF-8). Does not compile.
std::string WriteCompiledUnit(std::string_view unit_name, std::string_view source);

// The other units a unit may name in "uses": every unit file ("name.zvs", "name.zvsc" source,
// or a compiled "name.zvx") in `folders`, the first folder first, source before compiled in a
// folder, but none named as the unit itself. Each becomes a script of `engine` under its name,
// compiled only when a "uses" names it. Throws Error for a unit file that cannot be read.
void AddUnitsFromFolders(scripter::Engine& engine, std::string_view unit_name,
                         const std::vector<std::filesystem::path>& folders);

// Compiles `source` first (throws scripter::CompileError, naming unit, line and column, when it
// does not compile), then writes the container. The units it uses are looked for in `folders`.
std::string CompileToUnit(std::string_view unit_name, std::string_view source,
                          const std::vector<std::filesystem::path>& folders = {});

}  // namespace kestrune::tools
