// A program launcher that starts nothing: it records each request ("open <target>",
// "start <program> <arg>|<arg>") and can be told to fail.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "windows/url_launcher.h"

namespace kestrune::testing {

// calls_ gets a line for every request. argument_lists_ grows only in StartProgram, so it holds
// one entry per start and none per open.
class RecordingLauncher final : public UrlLauncher {
 public:
  void OpenWithDefaultProgram(const std::string& target) override {
    std::lock_guard lock(mutex_);
    // When set to fail, the launcher throws before recording anything, so a failed request leaves
    // calls_ unchanged.
    if (fail_) throw Error("cannot start xdg-open");
    calls_.push_back("open " + target);
  }
  void StartProgram(const std::string& program, const std::vector<std::string>& arguments) override {
    std::lock_guard lock(mutex_);
    if (fail_) throw Error("cannot start " + program);
    std::string line = "start " + program;
    // The first argument follows a space and the rest follow "|". For example, program "php" with
    // ["a","b c"] gives "start php a|b c", and with no arguments gives "start php".
    for (size_t i = 0; i < arguments.size(); ++i) line += (i ? "|" : " ") + arguments[i];
    calls_.push_back(line);
    argument_lists_.push_back(arguments);
  }
  void set_fail(bool fail) { fail_ = fail; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::vector<std::string>> argument_lists() const {
    std::lock_guard lock(mutex_);
    return argument_lists_;
  }

 private:
  mutable std::mutex mutex_;
  bool fail_ = false;
  std::vector<std::string> calls_;
  std::vector<std::vector<std::string>> argument_lists_;
};

}  // namespace kestrune::testing
