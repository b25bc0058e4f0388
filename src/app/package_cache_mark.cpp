#include "app/package_cache_mark.h"

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "platform/os/files/private_file.h"

namespace kestrune {
namespace {

constexpr char kMarkFileName[] = "kestrune-package";

}  // namespace

bool CacheIsFromAnotherPackage(const std::string& profile_folder, const std::string& identity) {
  const std::filesystem::path mark = std::filesystem::path(profile_folder) / kMarkFileName;
  std::string recorded;
  {
    std::ifstream in(mark, std::ios::binary);
    if (in) std::getline(in, recorded);
  }
  if (!identity.empty() && recorded == identity) return false;
  try {
    std::error_code ignored;
    std::filesystem::create_directories(profile_folder, ignored);
    if (!identity.empty()) os::WritePrivateFile(mark, identity + "\n");
  } catch (const Error&) {
    // Not recorded: the next start empties the cache once more, which costs nothing but time.
  }
  return true;
}

}  // namespace kestrune
