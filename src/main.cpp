// The shell's program entry: start-up, then close.
#include <iostream>

#include "runtime/shell_startup.h"

int main() { return kestrune::RunShell(std::cerr); }
