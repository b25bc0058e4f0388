// Test-side writer of compiled units: checks that DODudizu source compiles against the names the
// shell gives the engine that runs the unit, and wraps it in the compiled-unit container.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::tools {

// The container bytes for a unit named `unit_name` holding `source` (UTF-8). Does not compile.
std::string WriteCompiledUnit(std::string_view unit_name, std::string_view source);

// Compiles `source` first (throws scripter::CompileError, naming unit, line and column, when it
// does not compile), then writes the container.
std::string CompileToUnit(std::string_view unit_name, std::string_view source);

}  // namespace kestrune::tools
