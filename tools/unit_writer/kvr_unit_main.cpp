// kvr-unit: writes a compiled unit from DODudizu source, or checks one.
//   kvr-unit compile <source.zvs> <out.zvx> [unit name]   (the name defaults to out's file name)
//   kvr-unit check <unit.zvx>
//   kvr-unit run <unit.zvx> <routine> [arguments...]   (prints a function's result)
// compile and run take "--units <folder>" (any number, before the other arguments): the units a
// "uses" names are looked for beside the source (or the unit) first, then in those folders.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "platform/scripter/compiled_unit.h"
#include "platform/scripter/errors.h"
#include "unit_writer/unit_runner.h"
#include "unit_writer/unit_writer.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder a file is in ("." for a bare name).
std::filesystem::path FolderOf(const std::string& file) {
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  try {
    // "--units <folder>" options right after the command come out; what is left reads as before
    // (a routine's own arguments may be anything).
    std::vector<char*> kept(raw_argv, raw_argv + std::min(raw_argc, 2));
    std::vector<std::filesystem::path> unit_folders;
    int i = 2;
    for (; i + 1 < raw_argc && std::string_view(raw_argv[i]) == "--units"; i += 2)
      unit_folders.emplace_back(raw_argv[i + 1]);
    for (; i < raw_argc; ++i) kept.push_back(raw_argv[i]);
    const int argc = static_cast<int>(kept.size());
    char** argv = kept.data();
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "compile" && (argc == 4 || argc == 5)) {
      const std::string name = argc == 5 ? argv[4] : std::filesystem::path(argv[3]).filename().string();
      unit_folders.insert(unit_folders.begin(), FolderOf(argv[2]));
      const std::string bytes = kestrune::tools::CompileToUnit(name, ReadFile(argv[2]), unit_folders);
      std::ofstream out(argv[3], std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) throw std::runtime_error(std::string("cannot write ") + argv[3]);
      return 0;
    }
    if (command == "check" && argc == 3) {
      auto unit = kestrune::scripter::ReadCompiledUnit(ReadFile(argv[2]));
      std::cout << unit.unit_name << ": " << unit.source.size() << " bytes of source\n";
      return 0;
    }
    if (command == "run" && argc >= 4) {
      const std::vector<std::string> args(argv + 4, argv + argc);
      unit_folders.insert(unit_folders.begin(), FolderOf(argv[2]));
      if (auto result = kestrune::tools::RunUnitRoutine(ReadFile(argv[2]), argv[3], args, unit_folders))
        std::cout << *result << '\n';
      return 0;
    }
    std::cerr
        << "usage: kvr-unit compile [--units <folder>]... <source> <out.zvx> [unit name]"
           " | kvr-unit check <unit.zvx> | kvr-unit run [--units <folder>]... <unit.zvx> <routine> [arguments...]\n";
    return 2;
  } catch (const kestrune::scripter::ScriptError& e) {
    std::cerr << e.Describe() << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return 1;
}
