/*
 * Answers file questions by trying them: access(2) for execute permission, and for creation a real
 * probe file made by mkostemp and then removed.
 */
#include "platform/os/files/file_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "platform/os/files/unique_fd.h"

namespace kestrune::os {

bool IsExecutable(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

bool CanCreateFileIn(const std::filesystem::path& folder, const std::string& probe_base) {
  const std::string pattern = (folder / (probe_base + ".XXXXXX")).string();
  // mkostemp rewrites XXXXXX in place, so it needs a writable NUL-terminated copy, which
  // afterwards holds the created name.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  UniqueFd fd(::mkostemp(buffer.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  fd.Close();
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(buffer.data()), ignored);
  return true;
}

}  // namespace kestrune::os
