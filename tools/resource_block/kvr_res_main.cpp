// kvr-res: writes resource blocks and rewrites the block of a copy of the shell.
//   kvr-res default OUT                 write the built-in default block to OUT
//   kvr-res write OUT EDIT...           write the default block with edits to OUT
//   kvr-res show FILE                   list the entries of a block file or an executable
//   kvr-res rewrite SHELL COPY EDIT...  copy SHELL to COPY with its block edited
// Edits:
//       --string ID=TEXT     set string-table entry ID
//       --data NAME=FILE     set a data resource ("CLIB", "BAP", "BAPO") from FILE
//       --archive NAME=FILE  set a data resource to FILE packed as a resource archive
//       --remove-data NAME   remove a data resource
//       --extension NAME=FILE  set the engine extension NAME (a shared library) from FILE
//       --version TEXT       set the version text
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "package_writer/resource_archive_writer.h"
#include "resource_block/resource_block_writer.h"
#include "resources/default_strings.h"
#include "resources/program_resources.h"

namespace {

using kestrune::ResourceBlock;
using kestrune::ResourceType;

int Usage() {
  std::cerr << "usage: kvr-res default OUT\n"
               "       kvr-res write OUT [--string ID=TEXT] [--data NAME=FILE] [--archive NAME=FILE]\n"
               "                         [--extension NAME=FILE] [--version TEXT]...\n"
               "       kvr-res show FILE\n"
               "       kvr-res rewrite SHELL COPY [--string ID=TEXT] [--data NAME=FILE] "
               "[--archive NAME=FILE] [--remove-data NAME]...\n";
  return 2;
}

std::pair<std::string, std::string> SplitAssignment(const std::string& text) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw kestrune::Error("expected NAME=VALUE, got \"" + text + "\"");
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

uint32_t ParseId(const std::string& text) {
  size_t used = 0;
  unsigned long id = 0;
  try {
    id = std::stoul(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || id == 0 || id > 65535) throw kestrune::Error("bad string id \"" + text + "\"");
  return static_cast<uint32_t>(id);
}

using Edits = std::vector<std::pair<std::string, std::string>>;

Edits ParseEdits(const std::vector<std::string>& args, size_t first) {
  Edits edits;
  for (size_t i = first; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) throw kestrune::Error("option " + args[i] + " needs a value");
    edits.emplace_back(args[i], args[i + 1]);
  }
  return edits;
}

void ApplyEdits(const Edits& edits, ResourceBlock& block) {
  for (const auto& [option, value] : edits) {
    if (option == "--string") {
      auto [id, text] = SplitAssignment(value);
      block.SetString(ParseId(id), text);
    } else if (option == "--data") {
      auto [name, file] = SplitAssignment(value);
      block.Set(ResourceType::kData, name, kestrune::tools::ReadBinaryFile(file));
    } else if (option == "--archive") {
      auto [name, file] = SplitAssignment(value);
      block.Set(ResourceType::kData, name,
                kestrune::tools::WriteResourceArchive(kestrune::tools::ReadBinaryFile(file)));
    } else if (option == "--extension") {
      auto [name, file] = SplitAssignment(value);
      block.Set(ResourceType::kEngineExtension, name, kestrune::tools::ReadBinaryFile(file));
    } else if (option == "--version") {
      block.Set(ResourceType::kVersion, "VERSION", value);
    } else if (option == "--remove-data") {
      block.Remove(ResourceType::kData, value);
    } else {
      throw kestrune::Error("unknown option " + option);
    }
  }
}

void Show(const std::string& path) {
  const std::string bytes = kestrune::tools::ReadBinaryFile(path);
  ResourceBlock block;
  if (bytes.rfind("\x7F"
                  "ELF",
                  0) == 0) {
    auto found = kestrune::LoadExecutableResources(path);
    if (!found) {
      std::cout << path << ": no resource block\n";
      return;
    }
    block = std::move(*found);
  } else {
    block = ResourceBlock::Parse(bytes);
  }
  for (const auto& entry : block.entries()) {
    std::cout << "type " << static_cast<int>(entry.type) << " \"" << entry.name << "\" " << entry.data.size()
              << " byte(s)";
    if (entry.type == ResourceType::kString) std::cout << ": " << entry.data;
    std::cout << "\n";
  }
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "default") {
    kestrune::tools::WriteBinaryFile(args[1],
                                     kestrune::tools::SerializeResourceBlock(kestrune::DefaultResourceBlock()));
    return 0;
  }
  if (args.size() == 2 && args[0] == "show") {
    Show(args[1]);
    return 0;
  }
  if (args.size() >= 2 && args[0] == "write") {
    ResourceBlock block = kestrune::DefaultResourceBlock();
    ApplyEdits(ParseEdits(args, 2), block);
    kestrune::tools::WriteBinaryFile(args[1], kestrune::tools::SerializeResourceBlock(block));
    return 0;
  }
  if (args.size() >= 3 && args[0] == "rewrite") {
    const auto edits = ParseEdits(args, 3);
    kestrune::tools::RewriteShellResources(args[1], args[2], [&](ResourceBlock& block) { ApplyEdits(edits, block); });
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "kvr-res: " << e.what() << "\n";
    return 1;
  }
}
