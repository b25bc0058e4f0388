// Closing of the file-descriptor owner.
#include "platform/os/files/unique_fd.h"

#include <unistd.h>

namespace kestrune::os {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  // The old descriptor is closed before the new one is stored; the result of close is ignored
  // here, unlike in Close.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Release empties the owner first, so the destructor never closes the descriptor a second time,
  // even when close fails.
  return ::close(Release());
}

}  // namespace kestrune::os
