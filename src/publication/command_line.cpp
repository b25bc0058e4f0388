/*
 * Splits command-line text into tokens and holds the process-wide command line that parameter
 * lookups read. SkipToToken and ReadToken do all the splitting, and both public readers go through
 * ReadToken. GetCommandLineParam reads from the start of the text n + 1 times, so the n-th token
 * is the last one read. The stored line lives in a function-local static that stays empty until
 * SetCurrentCommandLine is called.
 */
#include "publication/command_line.h"

#include <optional>

#include "platform/os/system/process_info.h"

namespace kestrune {
namespace {

std::string& CommandLineStorage() {
  static std::string line;
  return line;
}

// Bytes 1 to 32 count as blanks; NUL does not, so a NUL is left for ReadToken to treat as the end.
bool IsBlank(unsigned char c) { return c >= 1 && c <= 32; }
bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Skips blanks and pairs of double quotes (an empty quoted argument is no token).
size_t SkipToToken(std::string_view text, size_t position) {
  while (position < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[position]);
    if (IsBlank(c)) {
      ++position;
    } else if (c == '"' && position + 1 < text.size() && text[position + 1] == '"') {
      position += 2;
    } else {
      break;
    }
  }
  return position;
}

// Reads one token; nothing when only blanks (or an early NUL) are left.
std::optional<size_t> ReadToken(std::string_view text, size_t position, std::string& token) {
  token.clear();
  position = SkipToToken(text, position);
  if (position >= text.size() || text[position] == '\0') return std::nullopt;
  size_t characters = 0;
  bool quoted = false;
  while (position < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[position]);
    // Outside quotes, a space or any control byte (NUL included) ends the token; inside quotes
    // blanks are kept. So a"b c"d reads as ab cd.
    if (!quoted && c <= 32) break;
    if (c == '"') {
      quoted = !quoted;
      ++position;
      continue;
    }
    // Characters are counted by code point, so a multi-byte character is never split.
    if (!IsContinuationByte(c)) {
      // The limit is checked only at a lead byte, so the continuation bytes of the last counted
      // character are still taken.
      if (characters == kMaxCommandLineToken) break;
      ++characters;
    }
    token.push_back(static_cast<char>(c));
    ++position;
  }
  return position;
}

}  // namespace

size_t NextCommandLineToken(std::string_view text, size_t position, std::string& token) {
  return ReadToken(text, position, token).value_or(text.size());
}

std::string GetCommandLineParam(int n, std::string_view command_line, std::string_view executable_path) {
  if (n < 0) return {};
  if (n == 0) return std::string(executable_path);
  std::string token;
  size_t position = 0;
  // Index 0 reads the program token and the loop then reads n more. So n = 2 on app -x "y z" reads
  // app, -x and y z, and returns y z.
  for (int index = 0; index <= n; ++index) {
    auto next = ReadToken(command_line, position, token);
    if (!next) return {};
    position = *next;
  }
  return token;
}

const std::string& CurrentCommandLine() { return CommandLineStorage(); }

void SetCurrentCommandLine(std::string command_line) { CommandLineStorage() = std::move(command_line); }

std::string GetCommandLineParam(int n) {
  // The executable's path is looked up only when n is 0.
  return GetCommandLineParam(n, CurrentCommandLine(), n == 0 ? os::ExecutablePath().string() : std::string());
}

}  // namespace kestrune
