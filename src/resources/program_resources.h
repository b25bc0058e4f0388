// The running program's resource block: read once from its own executable, or the built-in
// default block when the executable carries none. Tests and tools may put another block in place.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "resources/resource_block.h"

namespace kestrune {

// The block in the executable at `path`; nullopt when it has no resource section.
// Throws Error when the file cannot be read, FormatError when the section is malformed.
std::optional<ResourceBlock> LoadExecutableResources(const std::filesystem::path& path);

// The block of the running program. Safe to call from any thread.
std::shared_ptr<const ResourceBlock> ProgramResources();

// Replaces the running program's block (a block made in memory, or read from another file);
// nullptr goes back to reading the program's own executable at the next call.
void UseProgramResources(std::shared_ptr<const ResourceBlock> block);

}  // namespace kestrune
