// Errors of system calls as the shell's Error: what was attempted, then the system's text.
#pragma once

#include <string>

namespace kestrune::os {

// The system's text for an errno value ("No such file or directory").
std::string SystemErrorText(int error_number);

// Throws kestrune::Error whose message is `what` followed by the system's text for errno.
[[noreturn]] void ThrowSystemError(const std::string& what, int error_number);

}  // namespace kestrune::os
