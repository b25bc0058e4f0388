// Test-side writer of resource blocks: serialises a block and puts it into a copy of the shell
// the way the publication compiler does (objcopy), so tests can run the shell with other
// string-table options or a different "CLIB".
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "resources/resource_block.h"

namespace kestrune::tools {

// The block's bytes in the layout of docs/resource-block.md.
std::string SerializeResourceBlock(const ResourceBlock& block);

void WriteBinaryFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadBinaryFile(const std::filesystem::path& path);

// Copies `shell` to `copy` and gives the copy the block that `edit` makes from the shell's own
// block (the built-in default block when the shell has none). Resources must be written before
// a package is appended: objcopy keeps only the ELF image. Throws Error on failure.
void RewriteShellResources(const std::filesystem::path& shell, const std::filesystem::path& copy,
                           const std::function<void(ResourceBlock&)>& edit);

// Puts `block` into the ELF file at `path` in place (adding the section or replacing it).
void SetExecutableResources(const std::filesystem::path& path, const ResourceBlock& block);

}  // namespace kestrune::tools
