// The desktop launcher over the process spawner; a detached thread per child waits for its end.
#include "platform/os/desktop/desktop_launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "platform/os/system/process_info.h"
#include "platform/os/system/process_spawner.h"

namespace kestrune::os {
namespace {

constexpr const char* kDesktopOpener = "xdg-open";

std::string PathOf(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment)
    if (entry.starts_with("PATH=")) return entry.substr(5);
  return "";
}

// Waits for the child on a thread of its own, so that it is reaped whenever it ends. The thread
// is detached: a program still running when the shell ends is left running, never killed.
void ReapWhenEnded(std::unique_ptr<ChildProcess> child) {
  std::thread([child = std::move(child)]() mutable {
    while (!child->WaitUntil(Clock::now() + std::chrono::hours(1))) {
    }
  }).detach();
}

}  // namespace

std::optional<std::string> FindProgramOnPath(const std::string& name, const std::string& search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  std::string_view rest = search_path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate = std::string(folder) + "/" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

DesktopLauncher::DesktopLauncher() : DesktopLauncher(CurrentEnvironment()) {}

DesktopLauncher::DesktopLauncher(std::vector<std::string> environment)
    : environment_(std::move(environment)), search_path_(PathOf(environment_)) {}

pid_t DesktopLauncher::OpenWithDefaultProgram(const std::string& target) { return Start(kDesktopOpener, {target}); }

pid_t DesktopLauncher::Start(const std::string& program, const std::vector<std::string>& arguments) {
  std::optional<std::string> path = FindProgramOnPath(program, search_path_);
  if (!path) throw Error("Cannot start " + program + ": it was not found");
  SpawnRequest request;
  request.program = *path;
  request.arguments.reserve(arguments.size() + 1);
  request.arguments.push_back(program);
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.environment = environment_;
  request.die_with_shell = false;  // a browser or a new instance lives on after the shell
  std::unique_ptr<ChildProcess> child = ProcessSpawner::Instance().Spawn(request);
  const pid_t pid = child->pid();
  ReapWhenEnded(std::move(child));
  return pid;
}

}  // namespace kestrune::os
