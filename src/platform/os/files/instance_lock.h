// An exclusive advisory lock (flock) on a file, held for the lifetime of the object: the mark
// of the first running instance of a publication. The system drops it when the process ends.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/os/files/unique_fd.h"

namespace kestrune::os {

class InstanceLock {
 public:
  // Opens (creating, mode 0600) the lock file and takes the lock without waiting. Nothing when
  // another process holds it; throws Error when the file cannot be opened or locked otherwise.
  static std::optional<InstanceLock> TryAcquire(const std::filesystem::path& lock_file);

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // the lock goes with the descriptor
};

}  // namespace kestrune::os
