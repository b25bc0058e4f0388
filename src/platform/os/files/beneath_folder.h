// A folder held open, and what lies below it reached without following a link on the way or at
// the end: whatever another program left inside (a link to elsewhere in place of a folder or a
// file) never leads an open, a removal or a rename out of the folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/os/files/unique_fd.h"

namespace kestrune::os {

// Whether relative is a path below a folder with no empty, "." or ".." part (nor a leading '/').
bool IsPlainRelativePath(std::string_view relative);

class BeneathFolder {
 public:
  // Opens the folder; the folder itself may be reached through links, it is what was asked for.
  // Throws Error when it is no folder or cannot be opened.
  explicit BeneathFolder(const std::filesystem::path& folder);

  int fd() const { return fd_.get(); }

  // Opens relative (IsPlainRelativePath; O_NOFOLLOW and O_CLOEXEC are added to flags) below the
  // folder. A link on the way or at the end fails it with ELOOP, a path that is not plain with
  // EINVAL; otherwise errno is the open's.
  UniqueFd Open(std::string_view relative, int flags, mode_t mode = 0) const;
  // The folder that holds relative's last part, opened (O_PATH) the same way, and that part in
  // name: what the *at calls take, so that the part is looked at and changed in that folder only.
  UniqueFd OpenParent(std::string_view relative, std::string_view* name) const;

 private:
  UniqueFd fd_;
};

// Open of BeneathFolder by a walk from the folder's descriptor, one part at a time with
// O_NOFOLLOW: what Open does where the kernel has no openat2. Open's errors, ELOOP included.
UniqueFd OpenBeneathByWalk(int folder_fd, std::string_view relative, int flags, mode_t mode = 0);

}  // namespace kestrune::os
