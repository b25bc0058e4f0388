// The single-instance guard and the first instance's handling of a handed-over command line.
#include "app/single_instance.h"

#include <cstdint>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "platform/os/files/run_folder.h"
#include "publication/command_line.h"

namespace kestrune {
namespace {

constexpr const char* kFilePrefix = "kestrune-instance-";
// Longest stem kept whole; a longer one is cut to 31 bytes, then a '-' and 16 hex digits of the
// hash are added, which is 48 again.
constexpr size_t kMaxStem = 48;
constexpr size_t kHashDigits = 16;

// Only ASCII letters, digits, '-', '_' and '.' pass; path separators, spaces, '%' and every byte
// above 127 get escaped.
bool IsPlainFileNameByte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-' ||
         byte == '_' || byte == '.';
}

// Writes the lowest digits*4 bits of value from the right, padded with '0', and drops higher bits,
// so Hex(0x1AB, 2) gives "ab".
std::string Hex(uint64_t value, size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(digits, '0');
  for (size_t i = digits; i-- > 0; value >>= 4) text[i] = kDigits[value & 0xF];
  return text;
}

// Each byte is xored in and then multiplied, so the result depends on every byte and on their
// order; it only tells cut stems apart.
uint64_t Fnv1a(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Makes a command line the current one for its lifetime and puts the previous one back on
// destruction, also during unwinding; copying is deleted, so the restore happens once.
class CommandLineSwap {
 public:
  explicit CommandLineSwap(std::string command_line) : previous_(CurrentCommandLine()) {
    SetCurrentCommandLine(std::move(command_line));
  }
  ~CommandLineSwap() { SetCurrentCommandLine(std::move(previous_)); }
  CommandLineSwap(const CommandLineSwap&) = delete;
  CommandLineSwap& operator=(const CommandLineSwap&) = delete;

 private:
  std::string previous_;
};

}  // namespace

bool IsEngineSubProcessCommandLine(std::string_view command_line) {
  // The line is lower-cased first, so "--TYPE=" also matches, anywhere in the line.
  return AsciiLower(command_line).find("--type=") != std::string::npos;
}

std::string InstanceFileStem(std::string_view instance_name) {
  std::string stem;
  for (unsigned char byte : instance_name) {
    if (IsPlainFileNameByte(byte)) {
      stem += static_cast<char>(byte);
    } else {
      // For example "my app" becomes "my%20app"; since '%' is itself escaped, an escape cannot
      // meet a name that already contained one.
      stem += '%';
      stem += Hex(byte, 2);
    }
  }
  if (stem.size() > kMaxStem) {
    // The cut may split an escape; the hash of the whole original name still keeps long names
    // apart.
    stem.resize(kMaxStem - kHashDigits - 1);
    stem += '-';
    stem += Hex(Fnv1a(instance_name), kHashDigits);
  }
  return stem;
}

std::filesystem::path InstanceLockPath(const std::filesystem::path& runtime_folder, std::string_view instance_name) {
  return runtime_folder / (kFilePrefix + InstanceFileStem(instance_name) + ".lock");
}

std::filesystem::path InstanceSocketPath(const std::filesystem::path& runtime_folder, std::string_view instance_name) {
  return runtime_folder / (kFilePrefix + InstanceFileStem(instance_name) + ".sock");
}

os::HandOverResult HandOverToRunningInstance(const std::string& command_line, const std::string& name,
                                             const std::filesystem::path& runtime_folder,
                                             std::chrono::milliseconds deadline) {
  return os::HandOverCommandLine(InstanceSocketPath(runtime_folder, name), command_line, deadline);
}

SingleInstanceGuard SingleInstanceGuard::Run(Settings settings) {
  SingleInstanceGuard guard;
  const std::string& name = settings.instance_name;
  // The role stays kOff and no folder is touched.
  if (name == kInstanceGuardOff || name.empty() || IsEngineSubProcessCommandLine(settings.command_line)) {
    return guard;
  }
  std::filesystem::path folder = settings.runtime_folder;
  try {
    if (folder.empty()) folder = os::UserRuntimeFolder();
    os::CheckPrivateFolder(folder);
  } catch (const Error& error) {
    guard.role_ = Role::kUnguarded;
    guard.problem_ = std::string("single instance: no private runtime folder: ") + error.what();
    return guard;
  }

  // Taking the lock and listening come before anything else; a second instance that meets the
  // lock before the socket listens keeps trying to connect until its deadline.
  auto become_first = [&](os::InstanceLock lock) {
    // The listener starts before the lock is stored in the guard; when listening throws, the lock
    // parameter goes out of scope with the lambda, and the instance runs unguarded.
    try {
      guard.listener_ = os::InstanceListener::Start(InstanceSocketPath(folder, name), settings.on_other_instance);
      guard.lock_ = std::move(lock);
      guard.role_ = Role::kFirst;
    } catch (const std::exception& error) {
      guard.role_ = Role::kUnguarded;
      guard.problem_ = std::string("single instance: cannot listen: ") + error.what();
    }
  };

  // At most two rounds: when the lock's holder does not listen, this instance gets one more try at
  // the lock before ending as the second instance.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<os::InstanceLock> lock;
    try {
      lock = os::InstanceLock::TryAcquire(InstanceLockPath(folder, name));
    } catch (const Error& error) {
      guard.role_ = Role::kUnguarded;
      guard.problem_ = std::string("single instance: ") + error.what();
      return guard;
    }
    if (lock) {
      become_first(std::move(*lock));
      return guard;
    }
    guard.role_ = Role::kSecond;
    // Any result but kNoListener ends the loop; kNoListener on the second round leaves the role
    // kSecond and the problem is noted below.
    guard.hand_over_result_ = HandOverToRunningInstance(settings.command_line, name, folder, settings.deadline);
    // Nobody listened: the holder of the lock may have died while starting. Take its place
    // when the lock is free now; otherwise end as a second instance.
    if (guard.hand_over_result_ != os::HandOverResult::kNoListener) break;
  }
  switch (guard.hand_over_result_) {
    case os::HandOverResult::kDelivered:
      break;
    case os::HandOverResult::kNoListener:
      guard.problem_ = "single instance: the running instance did not listen; the command line is dropped";
      break;
    case os::HandOverResult::kRefused:
      guard.problem_ = "single instance: the running instance refused the command line";
      break;
    case os::HandOverResult::kFailed:
      guard.problem_ = "single instance: the hand-over to the running instance broke off";
      break;
  }
  return guard;
}

void OnOtherInstanceMessage(const std::string& handed_over, const OtherInstanceHooks& hooks) {
  {
    // The inner block ends the swap before bring_to_front runs, so the previous command line is
    // current again by then; raise_event sees the trimmed line.
    CommandLineSwap swap(Trim(handed_over));
    if (hooks.raise_event) hooks.raise_event(CurrentCommandLine());
  }
  if (hooks.bring_to_front) hooks.bring_to_front();
}

}  // namespace kestrune
