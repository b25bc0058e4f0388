// kvr-unit: writes a compiled unit from DODudizu source, or checks one.
//   kvr-unit compile <source.zvs> <out.zvx> [unit name]   (the name defaults to out's file name)
//   kvr-unit check <unit.zvx>
//   kvr-unit run <unit.zvx> <routine> [arguments...]   (prints a function's result)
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

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "compile" && (argc == 4 || argc == 5)) {
      const std::string name = argc == 5 ? argv[4] : std::filesystem::path(argv[3]).filename().string();
      const std::string bytes = kestrune::tools::CompileToUnit(name, ReadFile(argv[2]));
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
      if (auto result = kestrune::tools::RunUnitRoutine(ReadFile(argv[2]), argv[3], args)) std::cout << *result << '\n';
      return 0;
    }
    std::cerr << "usage: kvr-unit compile <source> <out.zvx> [unit name] | kvr-unit check <unit.zvx>"
                 " | kvr-unit run <unit.zvx> <routine> [arguments...]\n";
    return 2;
  } catch (const kestrune::scripter::ScriptError& e) {
    std::cerr << e.Describe() << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return 1;
}
