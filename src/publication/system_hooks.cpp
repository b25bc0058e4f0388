/*
 * Decides kiosk printing from publication variables and starts processes in the virtual
 * environment. A program that resolves to the publication's own executable is started with an
 * environment option on and is then attached, while any other new process is detached. Also writes
 * DWORD registry values, makes hexadecimal ids and maps folder ids to folders.
 */
#include "publication/system_hooks.h"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "base/scope_guard.h"
#include "platform/os/system/random.h"

namespace kestrune {
namespace {

constexpr uint32_t kOwnChildOption = 2;

}  // namespace

KioskPrintPolicy DecideKioskPrint(const PublicationVariableReader& get_variable) {
  KioskPrintPolicy policy;
  // Only the exact text "1" turns kiosk printing on. A missing variable reads as "0".
  policy.kiosk = get_variable("KioskPrintEnabled").value_or("0") == "1";
  if (!policy.kiosk) return policy;
  const std::string copies = get_variable("KioskPrintCopies").value_or("1");
  int value = 0;
  auto [end, error] = std::from_chars(copies.data(), copies.data() + copies.size(), value);
  // Text that is not a whole number, or a number below 1, falls back to one copy: "3x", "0" and
  // "-2" all give 1.
  policy.copies = (error == std::errc() && end == copies.data() + copies.size() && value >= 1) ? value : 1;
  return policy;
}

bool IsOwnChild(const std::filesystem::path& program, const std::filesystem::path& executable) {
  // An empty path never counts as the same program.
  if (program.empty() || executable.empty()) return false;
  std::error_code error;
  auto normal = [&](const std::filesystem::path& p) {
    // When weakly_canonical fails, the path is only normalized lexically and compared that way.
    auto canonical = std::filesystem::weakly_canonical(p, error);
    return error ? p.lexically_normal() : canonical;
  };
  return normal(program) == normal(executable);
}

std::optional<os::ProcessId> StartProcessInEnvironment(virt::VirtualEnvironment& environment,
                                                       const std::filesystem::path& program,
                                                       const std::filesystem::path& executable,
                                                       const std::function<std::optional<os::ProcessId>()>& start) {
  const bool own_child = IsOwnChild(program, executable);
  // The ScopeExit below switches the option off again even when start throws.
  if (own_child) environment.EnableOption(kOwnChildOption, true);
  std::optional<os::ProcessId> pid;
  {
    // The option holds only while the process starts.
    const ScopeExit option_off([&] {
      if (own_child) environment.EnableOption(kOwnChildOption, false);
    });
    pid = start();
  }
  // A process the environment already reports as attached is left as it is.
  if (pid && !environment.IsAttachedProcess(*pid)) {
    if (own_child) {
      environment.AttachToProcess(*pid);
    } else {
      environment.DetachFromProcess(*pid);
    }
  }
  return pid;
}

bool WriteRegistryDWord(os::RegistryKey* key, std::string_view name, uint32_t value) {
  // A null key gives false without writing anything.
  return key != nullptr && key->WriteValue(name, os::RegistryValue::DWord(value));
}

void CreateVirtualRegistryValues(virt::VirtualEnvironment& environment,
                                 const std::array<VirtualRegistryValue, 3>& values) {
  // Each entry of values gets the number at its own position here.
  constexpr uint32_t kValues[] = {0, 1, 1};
  for (size_t i = 0; i < values.size(); ++i) {
    // A key that could not be created arrives as null, and the write result is not checked.
    auto key = environment.CreateVirtualRegistryKey(os::RegistryRoot::kCurrentUser, values[i].key);
    WriteRegistryDWord(key.get(), values[i].name, kValues[i]);
  }
}

std::string NewRandomHexId() {
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  // The low 32 bits of the clock tick count fill the high half and the random number the low half.
  // The shift leaves the low half zero, so the addition never carries.
  const uint64_t value = (static_cast<uint64_t>(static_cast<uint32_t>(ticks)) << 32) + os::RandomU32();
  char text[17];
  // The buffer holds 16 zero-padded upper-case hex digits plus the terminator.
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

std::string GetSpecialFolder(int csidl, const os::FolderEnvironment& env) {
  // Only the low 8 bits choose the folder; higher bits are ignored.
  switch (csidl & 0xFF) {
    case kCsidlPersonal:
      return os::DocumentsFolder(env);
    case kCsidlLocalAppData:
      return os::LocalAppDataFolder(env);
    case kCsidlCommonAppData:
      return os::CommonAppDataFolder(env);
    default:
      return {};
  }
}

// Only a leading "/" counts, so "C:/x" is treated as relative.
bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace kestrune
