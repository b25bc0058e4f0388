// Choosing the virtualization engine's library image: a valid side file next to the executable
// wins, otherwise the resource archive for the running Windows version ("BAP" from 10.0 on,
// "BAPO" before). Also unpacks the runtime options resource "CLIB" to its bytes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

struct WindowsVersion {
  int major = 10;
  int minor = 0;
  bool AtLeast10() const { return major >= 10; }
};

// The executable's resources by name; nullopt when there is no such resource.
using ResourceLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The executable's path with its extension replaced by ".kvrbxpsec".
std::string VirtualizerSideFilePath(const std::string& executable_path);

// The engine image. A side file is accepted when it descrambles (engine seed) to data whose
// first byte is "M"; otherwise the resource is unpacked. A missing resource raises
// "Resource <name> not found".
std::string LoadVirtualizerImage(const std::string& side_file_path, WindowsVersion version,
                                 const ResourceLookup& find_resource);

// The unpacked bytes of "CLIB" (a binary XML document), or empty when the resource is missing or
// empty. A damaged body raises the brotli error.
std::string UnpackRuntimeOptions(const ResourceLookup& find_resource);

}  // namespace kestrune
