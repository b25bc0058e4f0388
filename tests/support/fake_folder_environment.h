// A folder environment made of given variables and files, for tests of folder rules.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/os/files/special_folders.h"

namespace kestrune::testing {

// Each Get call copies the maps and home into its lambdas, so later changes to this struct do not
// reach an environment already returned.
struct FakeFolderEnvironment {
  std::map<std::string, std::string> variables = {};
  std::map<std::string, std::string> files = {};
  std::string account_home = {};

  os::FolderEnvironment Get() const {
    os::FolderEnvironment env;
    // A name or path that is not in the map gives nullopt, which is not the same as an empty
    // value.
    env.variable = [vars = variables](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.account_home = [home = account_home] { return home; };
    env.read_file = [contents = files](const std::string& path) -> std::optional<std::string> {
      auto it = contents.find(path);
      if (it == contents.end()) return std::nullopt;
      return it->second;
    };
    return env;
  }
};

}  // namespace kestrune::testing
