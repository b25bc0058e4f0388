/*
 * Reads the runtime options from the program's own resource block: a lookup fetches named data
 * resources, UnpackRuntimeOptions turns the archive into bytes, and LoadRuntimeOptions fills a
 * fresh options document, with failures described through problem.
 */
#include "publication/program_runtime_options.h"

#include <exception>

#include "publication/runtime_options.h"
#include "resources/program_resources.h"

namespace kestrune {

ResourceLookup ProgramResourceLookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The block is fetched on each call and the found data is copied out.
    auto block = ProgramResources();
    const std::string* data = block ? block->Find(ResourceType::kData, name) : nullptr;
    if (!data) return std::nullopt;
    return *data;
  };
}

xml::Document LoadProgramRuntimeOptions(std::string* problem) {
  xml::Document options = NewRuntimeOptions();
  std::string bytes;
  try {
    bytes = UnpackRuntimeOptions(ProgramResourceLookup());
  } catch (const std::exception& e) {
    if (problem) *problem = std::string("runtime options resource: ") + e.what();
    return options;
  }
  LoadRuntimeOptions(options, bytes, problem);
  return options;
}

}  // namespace kestrune
