// Small routines of the publication manager's module: the kiosk-print policy that the print code
// consults, the own-child rule for starting processes inside the virtual environment, the
// virtual registry values, random hexadecimal ids and the absolute-path test.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/files/special_folders.h"
#include "platform/os/registry/registry.h"
#include "platform/os/system/process_id.h"
#include "platform/virt/virtual_environment.h"

namespace kestrune {

// What the print code does in place of its print dialog. Kiosk mode is on when the publication
// variable "KioskPrintEnabled" is exactly "1": print on the default printer without a dialog,
// "KioskPrintCopies" copies (1 when that is not a number of at least 1).
struct KioskPrintPolicy {
  bool kiosk = false;
  int copies = 1;
};

// get_variable answers a publication variable, or nothing when it is not set.
using PublicationVariableReader = std::function<std::optional<std::string>(std::string_view name)>;
KioskPrintPolicy DecideKioskPrint(const PublicationVariableReader& get_variable);

// A child started from the shell's own executable stays inside the virtual environment; any
// other program is detached from it. The program path itself is compared, by its normal form.
bool IsOwnChild(const std::filesystem::path& program, const std::filesystem::path& executable);

// Starts a process the way the process-creation hook does: option 2 on around the start of an own
// child, then attach an own child or detach any other one unless already attached. start returns
// the new process's id, nothing when the start failed (then nothing is attached or detached).
std::optional<os::ProcessId> StartProcessInEnvironment(virt::VirtualEnvironment& environment,
                                                       const std::filesystem::path& program,
                                                       const std::filesystem::path& executable,
                                                       const std::function<std::optional<os::ProcessId>()>& start);

// Writes a DWORD value; false when there is no key or the write fails.
bool WriteRegistryDWord(os::RegistryKey* key, std::string_view name, uint32_t value);

// The three virtual registry values written while the package opens, under the user's root.
struct VirtualRegistryValue {
  std::string key;
  std::string name;
};
// Creates each key in the virtual environment and writes 0, 1 and 1 into them, in order; a key
// that cannot be made is passed over.
void CreateVirtualRegistryValues(virt::VirtualEnvironment& environment,
                                 const std::array<VirtualRegistryValue, 3>& values);

// 16 upper-case hexadecimal digits: the low 32 bits of a high-resolution clock in the high half,
// plus 32 random bits. Names temporary PHP files.
std::string NewRandomHexId();

// Shell folder numbers that have a place here; the flag bits above the low byte are ignored.
constexpr int kCsidlPersonal = 0x05;       // the user's documents
constexpr int kCsidlLocalAppData = 0x1C;   // local application data
constexpr int kCsidlCommonAppData = 0x23;  // common application data (per user here)

// The folder's path without a trailing "/"; the empty text for folder numbers without a place
// here and when the folder cannot be determined.
std::string GetSpecialFolder(int csidl, const os::FolderEnvironment& env = os::FolderEnvironment::FromProcess());

// Paths are Linux paths here: absolute when they begin with "/". Drive-letter and UNC forms
// have no meaning on this platform and count as relative.
bool IsAbsolutePath(std::string_view path);

}  // namespace kestrune
