// Runs one routine of a compiled unit outside the shell, in an engine with the shell's names but
// no publication and no window: what a routine reaches of those fails with a run-time error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools {

// Loads the container bytes and calls `routine` with `args` as text arguments. The function's
// result as text; none for a procedure. Throws scripter::ScriptError for a unit that does not
// compile or an error the routine does not handle, Error for a routine the unit lacks or more
// arguments than it takes (missing ones take their defaults, as in the shell's calls). The units
// it uses are looked for in `folders` (AddUnitsFromFolders).
std::optional<std::string> RunUnitRoutine(std::string_view unit_bytes, const std::string& routine,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::filesystem::path>& folders = {});

}  // namespace kestrune::tools
