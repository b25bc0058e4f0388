/*
 * Builds the runtime's folder paths from a FolderEnvironment, adding a trailing slash only when a
 * base folder was found. With nocefcac set, the engine folder sits under the local application
 * data folder. Otherwise it is built from the common application data folder, the configured or
 * default subfolder, and a name made from kEngineVersion.
 */
#include "publication/folders.h"

#include "base/text.h"

namespace kestrune {
namespace {

// A folder name written the Windows way ("A\B\") as a relative path "A/B".
std::string RelativeFolder(std::string_view name) {
  // For example, "\A\B\" becomes "A/B", and a name made only of slashes becomes empty.
  std::string folder(name);
  for (char& c : folder)
    if (c == '\\') c = '/';
  while (!folder.empty() && folder.front() == '/') folder.erase(folder.begin());
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

std::string GetTempFolderPath(const os::FolderEnvironment& env) {
  const std::string folder = os::TempFolder(env);
  return folder.empty() ? std::string() : WithTrailingSlash(folder);
}

std::string GetMyDocumentsFolder(const os::FolderEnvironment& env) { return os::DocumentsFolder(env); }

std::string GetCefCacheFolder(const EngineFolderOptions& options, const os::FolderEnvironment& env) {
  if (options.nocefcac) {
    const std::string base = os::LocalAppDataFolder(env);
    return base.empty() ? std::string() : WithTrailingSlash(base) + "Kestrune/";
  }
  const std::string base = os::CommonAppDataFolder(env);
  if (base.empty()) return {};
  std::string folder = RelativeFolder(options.cefcacfol);
  // A configured name made only of slashes also falls back to the default.
  if (folder.empty()) folder = RelativeFolder(kDefaultEngineFilesFolder);
  std::string versioned = "CEF";
  // The four numbers are joined without separators, so {131, 3, 5, 0} gives CEF131350.
  for (unsigned part : kEngineVersion) versioned += std::to_string(part);
  return WithTrailingSlash(base) + folder + "/" + versioned + "/";
}

}  // namespace kestrune
