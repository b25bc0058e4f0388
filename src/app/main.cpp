// The shell's program entry: the main routine on the real layers.
#include <string>
#include <vector>

#include "app/shell_assembly.h"

int main(int argc, char** argv) { return kestrune::RunAssembledShell(std::vector<std::string>(argv, argv + argc)); }
