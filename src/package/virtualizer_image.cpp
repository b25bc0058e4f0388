// Engine image selection and the runtime options resource.
#include "package/virtualizer_image.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/error.h"
#include "package/extract_target.h"
#include "package/resource_archive.h"
#include "package/scrambler.h"
#include "package/scrambler_constants.h"

namespace kestrune {

// replace_extension also appends when there is no extension, so "C:/app/run" becomes
// "C:/app/run.kvrbxpsec".
std::string VirtualizerSideFilePath(const std::string& executable_path) {
  return std::filesystem::path(executable_path).replace_extension(".kvrbxpsec").string();
}

std::string LoadVirtualizerImage(const std::string& side_file_path, WindowsVersion version,
                                 const ResourceLookup& find_resource) {
  std::ifstream side(side_file_path, std::ios::binary);
  // A missing or unreadable side file is not an error: the resource is used instead.
  if (side) {
    const std::string scrambled((std::istreambuf_iterator<char>(side)), std::istreambuf_iterator<char>());
    std::string image;
    DescrambleStream(scrambled, image, kEngineSeed);
    // An empty side file also falls through to the resource instead of returning an empty image.
    if (!image.empty() && image[0] == 'M') return image;
  }
  const char* name = version.AtLeast10() ? "BAP" : "BAPO";
  const std::optional<std::string> resource = find_resource(name);
  if (!resource) throw Error(std::string("Resource ") + name + " not found");
  MemoryTarget image;
  // Unpacking failures arrive as exceptions from UnpackResourceArchive and reach the caller
  // unchanged.
  if (!UnpackResourceArchive(*resource, image)) throw Error("Cannot unpack virtualizer engine");
  return image.Take();
}

std::string UnpackRuntimeOptions(const ResourceLookup& find_resource) {
  const std::optional<std::string> resource = find_resource("CLIB");
  // An empty resource counts as missing, so it never reaches the header-length check, which would
  // throw.
  if (!resource || resource->empty()) return std::string();
  MemoryTarget options;
  UnpackResourceArchive(*resource, options);
  return options.Take();
}

}  // namespace kestrune
