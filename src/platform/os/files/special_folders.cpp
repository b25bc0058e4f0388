/*
 * Resolves the user's special folders from environment variables, the user database and the
 * user-dirs.dirs file, all reached through a FolderEnvironment so that tests can replace each
 * source. HomeFolder is the base of most answers: an absolute $HOME, else the account's home from
 * getpwuid_r. The XDG folders take an absolute variable when it is set and otherwise a fixed name
 * below the home. Documents and Downloads first look up their key in the config folder's
 * user-dirs.dirs through ParseUserDirsEntry, then fall back to a name below the home. Without a
 * usable home, every function except TempFolder answers an empty string.
 */
#include "platform/os/files/special_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace kestrune::os {
namespace {

// An XDG variable counts only when it holds an absolute path; relative values are ignored.
std::optional<std::string> AbsoluteVariable(const FolderEnvironment& env, const char* name) {
  // An empty value or one not starting with '/' counts the same as unset, so for HOME=relative/dir
  // HomeFolder goes on to the account entry.
  auto value = env.variable(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return WithoutTrailingSlash(*value);
}

std::string XdgFolder(const FolderEnvironment& env, const char* variable, const char* below_home) {
  if (auto value = AbsoluteVariable(env, variable)) return *value;
  const std::string home = HomeFolder(env);
  if (home.empty()) return {};
  // A home of "/" would give "//.config" with the plain join; the special case makes it
  // "/.config".
  return home == "/" ? std::string("/") + below_home : home + "/" + below_home;
}

std::string AccountHome() {
  // The buffer holds the strings of the passwd entry. Any failure of getpwuid_r, including a
  // buffer too small for the entry, or no entry for the uid reports the home as unknown.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_dir) {
    return {};
  }
  return result->pw_dir;
}

}  // namespace

FolderEnvironment FolderEnvironment::FromProcess() {
  FolderEnvironment env;
  env.variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  env.account_home = AccountHome;
  // The whole file is read in binary mode; a file that cannot be opened gives nullopt, so
  // UserDirsFolder falls back to its default name.
  env.read_file = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  return env;
}

std::string HomeFolder(const FolderEnvironment& env) {
  if (auto home = AbsoluteVariable(env, "HOME")) return *home;
  // A test environment may leave account_home empty; then only HOME can supply a home. A relative
  // pw_dir is rejected like an empty one.
  std::string home = env.account_home ? env.account_home() : std::string();
  if (home.empty() || home[0] != '/') return {};
  return WithoutTrailingSlash(home);
}

std::string LocalAppDataFolder(const FolderEnvironment& env) { return XdgFolder(env, "XDG_DATA_HOME", ".local/share"); }

std::string CommonAppDataFolder(const FolderEnvironment& env) { return XdgFolder(env, "XDG_CACHE_HOME", ".cache"); }

namespace {

std::string UserDirsFolder(const FolderEnvironment& env, std::string_view key, const std::string& below_home) {
  const std::string home = HomeFolder(env);
  // The home is checked first because both the "$HOME" expansion and the default need it, so the
  // result is empty even when the file names an absolute folder.
  if (home.empty()) return {};
  // The config folder follows the same rule as the other XDG folders, so with XDG_CONFIG_HOME
  // unset this reads ~/.config/user-dirs.dirs.
  const std::string config = XdgFolder(env, "XDG_CONFIG_HOME", ".config");
  if (auto text = env.read_file(config + "/user-dirs.dirs")) {
    if (auto folder = ParseUserDirsEntry(*text, key, home)) return *folder;
  }
  return home == "/" ? "/" + below_home : home + "/" + below_home;
}

}  // namespace

std::string DocumentsFolder(const FolderEnvironment& env) {
  return UserDirsFolder(env, "XDG_DOCUMENTS_DIR", "Documents");
}

std::string DownloadsFolder(const FolderEnvironment& env) {
  return UserDirsFolder(env, "XDG_DOWNLOAD_DIR", "Downloads");
}

std::string TempFolder(const FolderEnvironment& env) {
  // This is the only folder here that does not depend on the home, so it is never empty.
  if (auto value = AbsoluteVariable(env, "TMPDIR")) return *value;
  return "/tmp";
}

std::optional<std::string> ParseUserDirsEntry(std::string_view file_text, std::string_view key,
                                              const std::string& home) {
  // Lines look like: XDG_DOCUMENTS_DIR="$HOME/Documents" (a shell assignment with the value in
  // double quotes, either absolute or starting with $HOME). The last assignment wins, as in a shell.
  std::optional<std::string> found;
  size_t line_start = 0;
  // The "<=" also visits a last line without a newline; text ending in '\n' yields one extra empty
  // line, which is skipped.
  while (line_start <= file_text.size()) {
    size_t line_end = file_text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = file_text.size();
    std::string_view line = file_text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;

    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    // The '=' must follow the key directly, so "XDG_DOCUMENTS_DIRX=..." and "XDG_DOCUMENTS_DIR =
    // ..." are both rejected.
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    // At least the opening quote and one more character are needed.
    if (line.size() < 2 || line.front() != '"') continue;
    line.remove_prefix(1);

    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        closed = true;
        break;
      }
      // A backslash keeps the next character literally, so \" puts a quote into the value; a
      // backslash as the last character is kept as it is.
      if (c == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
        continue;
      }
      value.push_back(c);
    }
    // A line without a closing quote is skipped and leaves any earlier match in place.
    if (!closed) continue;

    // With home "/home/u", "$HOME/Documents" becomes "/home/u" + "/Documents". "$HOMEX" matches
    // neither test and is dropped at the next branch because it does not start with '/'.
    if (value == "$HOME" || value.rfind("$HOME/", 0) == 0) {
      value = home + value.substr(5);
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    found = WithoutTrailingSlash(value);
  }
  return found;
}

}  // namespace kestrune::os
