/*
 * Opens paths below a held folder descriptor without following any link. Open first tries openat2
 * with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS. Once the kernel answers ENOSYS, a process-wide
 * flag sends every later call to OpenBeneathByWalk, which opens one part at a time with
 * O_NOFOLLOW. Both routes check the path with IsPlainRelativePath and report a link as ELOOP.
 * OpenParent builds on Open to hand out the folder that holds a name, for the *at calls.
 */
#include "platform/os/files/beneath_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"

namespace kestrune::os {
namespace {

// Cleared once the kernel answers that it has no openat2.
std::atomic<bool> openat2_known{true};

// Returns an invalid descriptor with errno set to error, which is how every open below reports a
// failure.
UniqueFd Failed(int error) {
  errno = error;
  return UniqueFd();
}

// A part opened without following it: a link there is told apart from anything else.
int LinkOrError(int folder_fd, const std::string& part, int error) {
  struct stat info;
  if (fstatat(folder_fd, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) return ELOOP;
  return error;
}

}  // namespace

bool IsPlainRelativePath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  // Walks the parts between slashes, and the last part ends at size. For example "a//b" yields an
  // empty middle part and "a/" an empty last part, and both are refused.
  for (size_t at = 0; at <= relative.size();) {
    const size_t end = std::min(relative.find('/', at), relative.size());
    const std::string_view part = relative.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  // A NUL would cut the path short at the system call.
  return relative.find('\0') == std::string_view::npos;
}

BeneathFolder::BeneathFolder(const std::filesystem::path& folder)
    : fd_(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_.valid()) throw Error("Cannot open the folder " + folder.string() + ": " + std::strerror(errno));
}

UniqueFd BeneathFolder::Open(std::string_view relative, int flags, mode_t mode) const {
  if (!IsPlainRelativePath(relative)) return Failed(EINVAL);
  // Relaxed order is enough because the flag guards no other data, and a stale true costs only one
  // more ENOSYS.
  if (openat2_known.load(std::memory_order_relaxed)) {
    const std::string path(relative);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // openat2 refuses a mode that no file is made with (O_TMPFILE holds O_DIRECTORY's bit).
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // A part that is no folder may be a link, which the walk tells apart.
    if (errno != ENOSYS && errno != ENOTDIR) return UniqueFd();
    if (errno == ENOTDIR) return OpenBeneathByWalk(fd_.get(), relative, flags, mode);
    openat2_known.store(false, std::memory_order_relaxed);
  }
  return OpenBeneathByWalk(fd_.get(), relative, flags, mode);
}

UniqueFd BeneathFolder::OpenParent(std::string_view relative, std::string_view* name) const {
  if (!IsPlainRelativePath(relative)) return Failed(EINVAL);
  const size_t slash = relative.rfind('/');
  *name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (slash == std::string_view::npos) {
    // A single part's parent is the held folder itself, and the close-on-exec duplicate gives the
    // caller a descriptor of its own to close.
    const int fd = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? UniqueFd() : UniqueFd(fd);
  }
  return Open(relative.substr(0, slash), O_PATH | O_DIRECTORY);
}

UniqueFd OpenBeneathByWalk(int folder_fd, std::string_view relative, int flags, mode_t mode) {
  if (!IsPlainRelativePath(relative)) return Failed(EINVAL);
  // at owns each intermediate folder, and Reset closes the previous one once the next is open.
  // folder_fd, the starting point, is never closed here.
  UniqueFd at;
  int at_fd = folder_fd;
  for (size_t start = 0;;) {
    const size_t slash = relative.find('/', start);
    const std::string part(
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) {
      const int fd = openat(at_fd, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) return UniqueFd(fd);
      // errno is saved first because the fstatat in LinkOrError may overwrite it.
      const int error = errno;
      return Failed(error == ELOOP || error == ENOTDIR ? LinkOrError(at_fd, part, error) : error);
    }
    // O_DIRECTORY makes a link here fail, and LinkOrError then reports it as ELOOP.
    const int fd = openat(at_fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      return Failed(LinkOrError(at_fd, part, error));
    }
    at.Reset(fd);
    at_fd = fd;
    start = slash + 1;
  }
}

}  // namespace kestrune::os
