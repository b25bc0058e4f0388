// Starting the desktop's program for a URL or file (xdg-open), or any program, from an argument
// vector without a shell. The children outlive the shell if they must and are reaped when they end.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrune::os {

class DesktopLauncher {
 public:
  // `environment` is the children's whole environment ("NAME=value"); its PATH finds programs
  // named without a "/". The default is the shell's own environment as it is now.
  DesktopLauncher();
  explicit DesktopLauncher(std::vector<std::string> environment);

  // Starts "xdg-open" with `target` as its one argument. Returns the child's process id. Throws
  // Error when it cannot be started.
  pid_t OpenWithDefaultProgram(const std::string& target);
  // Starts `program` with exactly `arguments` (argv[0] is the program as given). Returns the
  // child's process id. Throws Error when the program is not found or cannot be started.
  pid_t Start(const std::string& program, const std::vector<std::string>& arguments);

 private:
  std::vector<std::string> environment_;
  std::string search_path_;
};

// The first executable file called `name` in the ":"-separated folders of `search_path`; empty
// and relative folders are passed over. A name with a "/" is taken as it is.
std::optional<std::string> FindProgramOnPath(const std::string& name, const std::string& search_path);

}  // namespace kestrune::os
