// The user's special folders on Linux, taken from the XDG base-directory and user-dirs
// conventions. Every function answers an absolute path without a trailing "/", or an empty
// text when the folder cannot be determined (no usable home folder).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::os {

// Where the folder rules look things up; the process's own environment and files by default,
// replaceable in tests.
struct FolderEnvironment {
  // The value of an environment variable, or nullopt when it is not set.
  std::function<std::optional<std::string>(const char* name)> variable;
  // The home folder when HOME is not set (the user database's entry); empty when unknown.
  std::function<std::string()> account_home;
  // The whole content of a file, or nullopt when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;

  static FolderEnvironment FromProcess();
};

// $HOME, else the user database's home folder.
std::string HomeFolder(const FolderEnvironment& env = FolderEnvironment::FromProcess());
// Local application data: $XDG_DATA_HOME, default ~/.local/share.
std::string LocalAppDataFolder(const FolderEnvironment& env = FolderEnvironment::FromProcess());
// Common application data: the per-user cache folder $XDG_CACHE_HOME, default ~/.cache.
std::string CommonAppDataFolder(const FolderEnvironment& env = FolderEnvironment::FromProcess());
// The user's current documents folder: XDG_DOCUMENTS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs,
// default ~/Documents.
std::string DocumentsFolder(const FolderEnvironment& env = FolderEnvironment::FromProcess());
// The user's downloads folder: XDG_DOWNLOAD_DIR of the same file, default ~/Downloads.
std::string DownloadsFolder(const FolderEnvironment& env = FolderEnvironment::FromProcess());
// The temporary folder: $TMPDIR, default /tmp.
std::string TempFolder(const FolderEnvironment& env = FolderEnvironment::FromProcess());

// The value of `key` (e.g. "XDG_DOCUMENTS_DIR") in the text of a user-dirs.dirs file, with
// "$HOME" expanded; nullopt when the key is absent, malformed or not an absolute path.
std::optional<std::string> ParseUserDirsEntry(std::string_view file_text, std::string_view key,
                                              const std::string& home);

}  // namespace kestrune::os
