// Appending lines to the debug log.
#include "publication/debug_log.h"

#include <ctime>
#include <mutex>

#include "platform/os/files/append_file.h"

namespace kestrune {
namespace {

// One lock for every writer of the log, whichever file it goes to.
std::recursive_mutex& DebugLogLock() {
  // A single lock shared by every log writer, whichever file each writes to.
  static std::recursive_mutex lock;
  return lock;
}

bool IsSchemeChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool EndsAddress(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')';
}

}  // namespace

std::string StripUrlQueries(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t marker = text.find("://", i);
    if (marker == std::string_view::npos) break;
    size_t scheme_start = marker;
    while (scheme_start > i && IsSchemeChar(text[scheme_start - 1])) --scheme_start;
    if (scheme_start == marker) {
      result.append(text.substr(i, marker + 3 - i));
      i = marker + 3;
      continue;
    }
    size_t end = marker + 3;
    while (end < text.size() && !EndsAddress(text[end])) ++end;
    const std::string_view address = text.substr(scheme_start, end - scheme_start);
    const size_t cut = address.find_first_of("?#");
    result.append(text.substr(i, scheme_start - i));
    result.append(address.substr(0, cut));
    i = end;
  }
  result.append(text.substr(i));
  return result;
}

std::string FormatDebugLogLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The formatted stamp is 19 characters, well inside the 32-byte buffer.
  char stamp[32] = {0};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp);
  line += ' ';
  line.append(text);
  line += "\r\n";
  return line;
}

bool AppendDebugLogLine(const std::string& path, std::string_view text) noexcept {
  if (path.empty()) return false;
  try {
    // The line is built before the lock is taken, so the lock covers only the append. Any
    // exception from building or writing becomes false, which keeps the function noexcept.
    const std::string line = FormatDebugLogLine(StripUrlQueries(text));
    std::lock_guard lock(DebugLogLock());
    return os::AppendToFile(path, line);
  } catch (...) {
    return false;
  }
}

}  // namespace kestrune
