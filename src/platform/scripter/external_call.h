// Calls a function of a shared library declared in a script with "external": arguments and
// result are passed as C values (32/64-bit integers, doubles, UTF-8 text as char*).
#pragma once

#include <vector>

#include "platform/scripter/tree.h"

namespace kestrune::scripter {

// Raises EExternalError when the library or the function cannot be found, or a parameter
// has a type that cannot cross.
Variant CallExternalFunction(const Routine& routine, std::vector<Variant>& args);

}  // namespace kestrune::scripter
