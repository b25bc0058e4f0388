// The one exception type for the shell's own failures. Its message is what the user sees,
// often a text of the executable's string table.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrune {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Raised by readers of outside bytes (package, archives, XML, FastCGI, IPC, HTTP) when a length
// or an offset does not fit what is there. Callers map it to their own message at their boundary.
class FormatError : public Error {
 public:
  explicit FormatError(const std::string& message) : Error(message) {}
};

}  // namespace kestrune
