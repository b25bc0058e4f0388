// Appending over POSIX: O_APPEND makes each write land at the end even beside other writers.
#include "platform/os/files/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/files/unique_fd.h"

namespace kestrune::os {
namespace {

bool WriteAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

bool AppendToFile(const std::string& path, std::string_view bytes) noexcept {
  UniqueFd descriptor(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!descriptor.valid()) return false;
  const bool written = WriteAll(descriptor.get(), bytes);
  const bool closed = descriptor.Close() == 0;
  return written && closed;
}

}  // namespace kestrune::os
