// The folders the runtime names: the system's temporary folder, the user's documents and the
// folder of the browser engine's files. Real paths, with "/".
#pragma once

#include <string>
#include <string_view>

#include "platform/os/files/special_folders.h"

namespace kestrune {

// The runtime options that place the engine files folder.
struct EngineFolderOptions {
  bool nocefcac = false;  // true: a fixed folder of the program's own
  std::string cefcacfol;  // folder below the common application data folder; empty = the default
};

inline constexpr std::string_view kDefaultEngineFilesFolder = "TWK Software\\Kestrune for PHP App Cache";
// The engine version whose four numbers name the versioned folder ("CEF131350").
inline constexpr unsigned kEngineVersion[4] = {131, 3, 5, 0};

// The temporary folder with a trailing "/"; empty on failure.
std::string GetTempFolderPath(const os::FolderEnvironment& env = os::FolderEnvironment::FromProcess());

// The user's current documents folder (no trailing "/"); empty on failure.
std::string GetMyDocumentsFolder(const os::FolderEnvironment& env = os::FolderEnvironment::FromProcess());

// The folder of the browser engine's files, with a trailing "/":
//   nocefcac:  <local application data>/Kestrune/
//   otherwise: <common application data>/<cefcacfol or the default>/CEF131350/
// Empty when the base folder cannot be determined.
std::string GetCefCacheFolder(const EngineFolderOptions& options,
                              const os::FolderEnvironment& env = os::FolderEnvironment::FromProcess());

}  // namespace kestrune
