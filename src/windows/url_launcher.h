// Starting programs for URLs, without a shell: the desktop's handler for a URL, or a program
// with its own argument list. The os layer gives the real one; tests give a fake.
#pragma once

#include <string>
#include <vector>

namespace kestrune {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // The desktop's default program for `target` (xdg-open with this one argument). Throws Error
  // when it cannot be started.
  virtual void OpenWithDefaultProgram(const std::string& target) = 0;
  // `program` with exactly these arguments, each one argument. Throws Error on failure.
  virtual void StartProgram(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

}  // namespace kestrune
