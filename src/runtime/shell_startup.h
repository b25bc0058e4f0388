// The shell process's start-up and close: opens the executable's own package on the real
// platform layers, then releases the manager and the layers again.
#pragma once

#include <iosfwd>

namespace kestrune {

// Runs start-up and close and answers the process's exit code: 0 when the package opened and
// everything closed, 1 after a start-up error. The error is written to `errors` as the start-up
// error box words it ("Error: <message>"); nothing is written on success.
int RunShell(std::ostream& errors);

}  // namespace kestrune
