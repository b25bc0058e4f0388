// strerror_r in the GNU form, which returns the text (thread-safe, unlike strerror).
#include "platform/os/system/system_error.h"

#include <cstring>

#include "base/error.h"

namespace kestrune::os {

std::string SystemErrorText(int error_number) {
  char text[256];
  return strerror_r(error_number, text, sizeof text);
}

void ThrowSystemError(const std::string& what, int error_number) {
  const std::string message = SystemErrorText(error_number);
  throw Error(what.empty() ? message : what + ": " + message);
}

}  // namespace kestrune::os
