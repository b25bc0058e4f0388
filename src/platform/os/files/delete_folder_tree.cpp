// Deleting a folder with its content through descriptors, never following a link.
#include "platform/os/files/delete_folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/os/files/unique_fd.h"

namespace kestrune::os {
namespace {

using os::UniqueFd;

constexpr mode_t kOwnerAccess = S_IRUSR | S_IWUSR | S_IXUSR;

// Opens the folder `name` below `parent` for listing and deleting, refusing a link. A folder the
// owner cannot read, write or search is given those rights first (the counterpart of clearing a
// read-only attribute); the change goes through an O_PATH descriptor, so it too never follows a link.
UniqueFd OpenFolder(int parent, const char* name) {
  UniqueFd path(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!path.valid()) return UniqueFd();
  struct stat info {};
  if (::fstat(path.get(), &info) != 0) return UniqueFd();
  if ((info.st_mode & kOwnerAccess) != kOwnerAccess) {
    const std::string self = "/proc/self/fd/" + std::to_string(path.get());
    if (::chmod(self.c_str(), (info.st_mode & 07777) | kOwnerAccess) != 0) return UniqueFd();
  }
  return UniqueFd(::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool DeleteContents(int folder);

// Deletes the entry `name` of `parent`; folders with their content, anything else as it stands.
bool DeleteEntry(int parent, const char* name) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  bool complete;
  {
    UniqueFd folder = OpenFolder(parent, name);
    // A folder that turned into a link since the check is refused by O_NOFOLLOW above.
    if (!folder.valid()) return false;
    complete = DeleteContents(folder.get());
  }
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && complete;
}

bool DeleteContents(int folder) {
  // The names are read first and deleted afterwards, so the listing never sees its own changes.
  std::vector<std::string> names;
  {
    UniqueFd listing_fd(::dup(folder));
    if (!listing_fd.valid()) return false;
    DIR* listing = ::fdopendir(listing_fd.get());
    if (!listing) return false;
    listing_fd.Release();  // closedir closes it
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
  }
  bool complete = true;
  for (const auto& name : names) complete = DeleteEntry(folder, name.c_str()) && complete;
  return complete;
}

}  // namespace

bool DeleteFolderTree(std::string_view folder) {
  std::string path(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return false;

  const size_t slash = path.rfind('/');
  const std::string parent_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return false;

  UniqueFd parent(::open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return false;
  struct stat info {};
  if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
    return false;
  }
  return DeleteEntry(parent.get(), name.c_str());
}

}  // namespace kestrune::os
