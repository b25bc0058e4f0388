/*
 * Keeps one process-wide resource block behind a mutex and reads it lazily on the first request. A
 * missing or damaged section yields the built-in default block. UseProgramResources swaps the
 * block, and a null block makes the next request read the executable again.
 */
#include "resources/program_resources.h"

#include <iostream>
#include <mutex>

#include "base/error.h"
#include "resources/default_strings.h"
#include "resources/elf_section.h"

namespace kestrune {
namespace {

std::mutex& ResourcesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Handed out as shared pointers, so a caller keeps its block alive after a replacement.
std::shared_ptr<const ResourceBlock>& CurrentBlock() {
  static std::shared_ptr<const ResourceBlock> block;
  return block;
}

std::shared_ptr<const ResourceBlock> ReadOwnBlock() {
  try {
    // On Linux, /proc/self/exe names the running program's own executable file.
    if (auto block = LoadExecutableResources("/proc/self/exe")) {
      return std::make_shared<const ResourceBlock>(std::move(*block));
    }
  } catch (const Error& e) {
    // A damaged block must not keep the program from showing its messages: the built-in
    // table's texts and options ("FALSE") take its place.
    std::cerr << "kestrune: resource block unusable, using the built-in one: " << e.what() << "\n";
  }
  return std::make_shared<const ResourceBlock>(DefaultResourceBlock());
}

}  // namespace

std::optional<ResourceBlock> LoadExecutableResources(const std::filesystem::path& path) {
  auto bytes = ReadElfSection(path, kResourceSectionName);
  if (!bytes) return std::nullopt;
  return ResourceBlock::Parse(*bytes);
}

std::shared_ptr<const ResourceBlock> ProgramResources() {
  std::lock_guard lock(ResourcesMutex());
  auto& block = CurrentBlock();
  // Reading happens under the lock, so concurrent first callers read the file once and share the
  // result.
  if (!block) block = ReadOwnBlock();
  return block;
}

void UseProgramResources(std::shared_ptr<const ResourceBlock> block) {
  std::lock_guard lock(ResourcesMutex());
  CurrentBlock() = std::move(block);
}

}  // namespace kestrune
