// The command line that scripts read with ParamStr: the process's own, replaced while a second
// instance's command line is being handled. Tokens follow the shell's rules (blanks split,
// double quotes group and are dropped, a token holds at most 8,192 characters).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

constexpr size_t kMaxCommandLineToken = 8192;

// Reads the token that starts at or after position (a byte offset into UTF-8 text) into token and
// returns the position behind it; returns text.size() with an empty token when none is left.
size_t NextCommandLineToken(std::string_view text, size_t position, std::string& token);

// The n-th parameter of command_line (token 0 is the program as written there); n = 0 gives
// executable_path, a negative n or one past the last token the empty text.
std::string GetCommandLineParam(int n, std::string_view command_line, std::string_view executable_path);

// The process-wide command line, read and written on the main thread only.
const std::string& CurrentCommandLine();
void SetCurrentCommandLine(std::string command_line);
// The same as above on CurrentCommandLine and the running executable's path.
std::string GetCommandLineParam(int n);

}  // namespace kestrune
