// Keeps a publication to one running instance: the first instance holds a lock in the user's
// runtime folder and listens on a socket beside it; a later instance hands its command line over
// that socket and ends. The first instance raises "OnStartOtherInstance" with the line it got.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/files/instance_lock.h"
#include "platform/os/socket/instance_channel.h"

namespace kestrune {

// String 8 holding exactly this text switches the guard off.
constexpr const char* kInstanceGuardOff = "FALSE";

// Whether command_line is a browser-engine sub-process's ("--type=", in any case): those never
// take part in the guard.
bool IsEngineSubProcessCommandLine(std::string_view command_line);

// The instance name as a file-name part: letters, digits, '-', '_' and '.' stay, every other
// byte becomes %XX (so different names never meet); a long result is cut and ends with a hash
// of the whole name, keeping the socket path within the system's limit.
std::string InstanceFileStem(std::string_view instance_name);

// The lock file and the socket of an instance name in a runtime folder.
std::filesystem::path InstanceLockPath(const std::filesystem::path& runtime_folder, std::string_view instance_name);
std::filesystem::path InstanceSocketPath(const std::filesystem::path& runtime_folder, std::string_view instance_name);

// The second instance's side: hands command_line to the instance listening for name.
os::HandOverResult HandOverToRunningInstance(const std::string& command_line, const std::string& name,
                                             const std::filesystem::path& runtime_folder,
                                             std::chrono::milliseconds deadline);

class SingleInstanceGuard {
 public:
  enum class Role {
    kOff,        // string 8 is "FALSE" or empty, or this is an engine sub-process
    kFirst,      // this instance holds the lock and takes other instances' command lines
    kSecond,     // another instance runs: the command line was offered to it; end the process
    kUnguarded,  // the lock or the socket could not be had: run without the guard (see problem)
  };

  struct Settings {
    std::string instance_name;  // string 8
    std::string command_line;   // this process's whole command line, program included
    // Empty: the user's runtime folder.
    std::filesystem::path runtime_folder;
    // Takes each handed-over command line. Called on the listener's thread: the caller posts the
    // line to the main thread, where OnOtherInstanceMessage handles it.
    os::HandOverHandler on_other_instance;
    std::chrono::milliseconds deadline = os::kDefaultHandOverDeadline;
  };

  // Runs the guard. Throws Error when this instance's command line cannot be handed over
  // (too long, not UTF-8): the start-up error box reports it.
  static SingleInstanceGuard Run(Settings settings);

  SingleInstanceGuard(SingleInstanceGuard&&) noexcept = default;
  SingleInstanceGuard& operator=(SingleInstanceGuard&&) noexcept = default;
  ~SingleInstanceGuard() = default;

  Role role() const { return role_; }
  bool ShouldEnd() const { return role_ == Role::kSecond; }
  // kSecond: what became of the hand-over.
  os::HandOverResult hand_over_result() const { return hand_over_result_; }
  // Why the guard is not in force, or why a hand-over did not arrive; for the debug log.
  const std::string& problem() const { return problem_; }

 private:
  SingleInstanceGuard() = default;

  Role role_ = Role::kOff;
  os::HandOverResult hand_over_result_ = os::HandOverResult::kDelivered;
  std::string problem_;
  std::optional<os::InstanceLock> lock_;
  std::unique_ptr<os::InstanceListener> listener_;  // ends before the lock is released
};

struct OtherInstanceHooks {
  // Calls "OnStartOtherInstance" with the command line in the main, then the user script engine.
  std::function<void(const std::string& command_line)> raise_event;
  std::function<void()> bring_to_front;
};

// The first instance's handling of a handed-over command line, on the main thread: the trimmed
// line becomes the current command line while the event runs, the previous one is current again
// afterwards (also when the event throws), then the application comes to the front.
void OnOtherInstanceMessage(const std::string& handed_over, const OtherInstanceHooks& hooks);

}  // namespace kestrune
