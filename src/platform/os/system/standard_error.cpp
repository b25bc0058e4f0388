#include "platform/os/system/standard_error.h"

#include <unistd.h>

namespace kestrune::os {

void WriteToStandardError(std::string_view text) noexcept {
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace kestrune::os
