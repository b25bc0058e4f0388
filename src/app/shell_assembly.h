// The program's assembly: the real platform layers (GTK, WebKit, the disk virtual environment,
// the registry store, the per-run folder) and the layers above the runtime (windows, scripts,
// PHP, the scheme handler), handed to the main routine.
#pragma once

#include <string>
#include <vector>

namespace kestrune {

// Runs the shell process with its arguments (the program first); answers the exit code.
int RunAssembledShell(std::vector<std::string> arguments);

}  // namespace kestrune
