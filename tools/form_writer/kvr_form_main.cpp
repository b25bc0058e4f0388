// kvr-form: writes a component stream from its readable text, or the text of a stream.
//   kvr-form compile <form.txt> <out.bin>   (checked against the shell's component classes)
//   kvr-form text <stream.bin> [out.txt]    (the text on standard output without out.txt)
//   kvr-form check <stream.bin>             (reads a stream and checks its classes and properties)
#include <fstream>
#include <iostream>
#include <sstream>

#include "form_writer/form_text.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The label errors of a file carry: its name without folders.
std::string Label(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  namespace tools = kestrune::tools;
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "compile" && argc == 4) {
      WriteFile(argv[3], tools::WriteComponentList(tools::ParseFormText(ReadFile(argv[2]), Label(argv[2]))));
      return 0;
    }
    if (command == "text" && (argc == 3 || argc == 4)) {
      const std::string text = tools::FormatFormText(kestrune::ui::ReadComponentList(ReadFile(argv[2])));
      if (argc == 4) {
        WriteFile(argv[3], text);
      } else {
        std::cout << text;
      }
      return 0;
    }
    if (command == "check" && argc == 3) {
      const auto components = kestrune::ui::ReadComponentList(ReadFile(argv[2]));
      const std::vector<std::string> problems = tools::CheckComponents(components);
      for (const std::string& problem : problems) std::cerr << Label(argv[2]) << ": " << problem << '\n';
      if (!problems.empty()) return 1;
      std::cout << Label(argv[2]) << ": " << components.size() << " component(s)\n";
      return 0;
    }
    std::cerr << "usage: kvr-form compile <form.txt> <out.bin> | kvr-form text <stream.bin> [out.txt]"
                 " | kvr-form check <stream.bin>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return 1;
}
