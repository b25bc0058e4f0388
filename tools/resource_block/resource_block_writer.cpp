/*
 * Serialises a ResourceBlock into bytes and puts them into an ELF file's resource section by
 * running objcopy. RewriteShellResources loads the shell's block (or the default one), lets the
 * caller edit it, copies the shell, and then calls SetExecutableResources on the copy.
 * SetExecutableResources writes the block to a temporary ".res-block" file beside the target, has
 * objcopy replace or add the section from it, and removes that file whether objcopy succeeds or
 * fails.
 */
#include "resource_block/resource_block_writer.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"
#include "resources/default_strings.h"
#include "resources/elf_section.h"
#include "resources/program_resources.h"

namespace kestrune::tools {
namespace {

// posix_spawnp searches PATH for objcopy and passes on this process's environment. It returns its
// error number instead of setting errno, and the argv array must end with nullptr.
void RunObjcopy(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"objcopy"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "objcopy", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw Error(std::string("cannot start objcopy: ") + std::strerror(rc));
  int status = 0;
  // An interrupted wait (EINTR) is retried, and any other waitpid failure throws.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error(std::string("waiting for objcopy: ") + std::strerror(errno));
  }
  // A crash counts as a failure just like a nonzero exit status; the message carries the whole
  // command line.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& word : words) command += " " + word;
    throw Error("objcopy failed:" + command);
  }
}

}  // namespace

// Layout: magic, version, a zero u16, entry count, then per entry its type, name length, data
// length, name, and data. For example, an entry "CLIB" with 10 data bytes takes 8 + 4 + 10 = 22
// bytes.
std::string SerializeResourceBlock(const ResourceBlock& block) {
  ByteWriter writer;
  writer.WriteBytes(kResourceBlockMagic);
  writer.WriteU16(kResourceBlockVersion);
  writer.WriteU16(0);
  writer.WriteU32(static_cast<uint32_t>(block.entries().size()));
  for (const auto& entry : block.entries()) {
    if (entry.data.size() > UINT32_MAX) throw Error("resource \"" + entry.name + "\" is too large");
    writer.WriteU16(static_cast<uint16_t>(entry.type));
    writer.WriteU16(static_cast<uint16_t>(entry.name.size()));
    writer.WriteU32(static_cast<uint32_t>(entry.data.size()));
    writer.WriteBytes(entry.name);
    writer.WriteBytes(entry.data);
  }
  return writer.Take();
}

void WriteBinaryFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check lets a failed final flush show in the stream state too.
  out.close();
  if (!out) throw Error("cannot write " + path.string());
}

std::string ReadBinaryFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void SetExecutableResources(const std::filesystem::path& path, const ResourceBlock& block) {
  // Whether the section already exists decides between objcopy's update and add forms.
  const bool present = ReadElfSection(path, kResourceSectionName).has_value();
  const std::filesystem::path block_file = path.string() + ".res-block";
  WriteBinaryFile(block_file, SerializeResourceBlock(block));
  const std::string section(kResourceSectionName);
  try {
    if (present) {
      RunObjcopy({"--update-section", section + "=" + block_file.string(), path.string()});
    } else {
      RunObjcopy({"--add-section", section + "=" + block_file.string(), "--set-section-flags",
                  section + "=contents,readonly", path.string()});
    }
  } catch (...) {
    // The temporary block file is not left behind when objcopy fails; the error is rethrown
    // unchanged.
    std::filesystem::remove(block_file);
    throw;
  }
  std::filesystem::remove(block_file);
}

void RewriteShellResources(const std::filesystem::path& shell, const std::filesystem::path& copy,
                           const std::function<void(ResourceBlock&)>& edit) {
  // equivalent reports an error for a missing path, so it is consulted only once the copy exists.
  if (std::filesystem::exists(copy) && std::filesystem::equivalent(shell, copy)) {
    throw Error("the copy must not be the shell itself: " + copy.string());
  }
  // value_or builds the default block even when the shell has its own.
  ResourceBlock block = LoadExecutableResources(shell).value_or(DefaultResourceBlock());
  edit(block);
  // An earlier copy at the same path is replaced.
  std::filesystem::copy_file(shell, copy, std::filesystem::copy_options::overwrite_existing);
  SetExecutableResources(copy, block);
}

}  // namespace kestrune::tools
