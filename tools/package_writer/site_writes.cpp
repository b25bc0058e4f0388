// Finding the calls that write files in a site's PHP code.
#include "package_writer/site_writes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/text.h"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  return at;
}

// Where the argument list of a call of name starts (just past "("), searching from `from`;
// npos when there is no such call. A longer name that ends in name is not a call of it.
size_t FindCall(std::string_view lowered, std::string_view name, size_t from, size_t* call_start) {
  for (size_t at = lowered.find(name, from); at != std::string_view::npos; at = lowered.find(name, at + 1)) {
    if (at > 0 && (IsNameCharacter(lowered[at - 1]) || lowered[at - 1] == '$')) continue;
    const size_t open = SkipBlanks(lowered, at + name.size());
    if (open < lowered.size() && lowered[open] == '(') {
      *call_start = at;
      return open + 1;
    }
  }
  return std::string_view::npos;
}

// Whether the fopen call whose arguments start at `at` opens for writing: its second argument
// is a quoted mode with "w", "a", "x", "c" or "+". A mode held in a variable is not judged.
bool FopenWrites(std::string_view lowered, size_t at) {
  int depth = 0;
  for (; at < lowered.size(); ++at) {
    const char c = lowered[at];
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') {
      if (depth == 0) return false;
      --depth;
    }
    if (c == ';') return false;
    if (c == ',' && depth == 0) break;
  }
  at = SkipBlanks(lowered, at + 1);
  if (at >= lowered.size() || (lowered[at] != '\'' && lowered[at] != '"')) return false;
  const char quote = lowered[at];
  const size_t end = lowered.find(quote, at + 1);
  if (end == std::string_view::npos || end - at > 6) return false;
  const std::string_view mode = lowered.substr(at + 1, end - at - 1);
  return mode.find_first_of("waxc+") != std::string_view::npos;
}

bool IsPhpFile(const fs::path& path) {
  const std::string extension = AsciiLower(path.extension().string());
  return extension == ".php" || extension == ".phtml" || extension == ".inc" || extension == ".php5" ||
         extension == ".php7";
}

}  // namespace

std::string FirstWritingCall(std::string_view source) {
  const std::string lowered = AsciiLower(source);
  size_t best = std::string::npos;
  std::string found;
  const auto consider = [&](size_t at, size_t length) {
    if (at < best) {
      best = at;
      found = std::string(source.substr(at, length));
    }
  };
  size_t start = 0;
  for (std::string_view name : {"file_put_contents", "mkdir", "touch", "move_uploaded_file", "sqlite_open"}) {
    if (FindCall(lowered, name, 0, &start) != std::string::npos) consider(start, name.size());
  }
  for (size_t from = 0;;) {
    const size_t arguments = FindCall(lowered, "fopen", from, &start);
    if (arguments == std::string::npos || start >= best) break;
    if (FopenWrites(lowered, arguments)) {
      consider(start, lowered.find(')', arguments) == std::string::npos ? 5 : lowered.find(')', arguments) - start + 1);
      break;
    }
    from = arguments;
  }
  // A SQLite database is a file: a PDO DSN or the SQLite3 class.
  for (std::string_view marker : {"'sqlite:", "\"sqlite:", "new sqlite3"}) {
    const size_t at = lowered.find(marker);
    if (at != std::string::npos) consider(at, marker.size());
  }
  if (found.size() > 60) found = found.substr(0, 60) + "...";
  return found;
}

std::vector<SiteWrite> FindSiteWrites(const std::string& folder, size_t max_files, size_t* writing_files) {
  if (!fs::is_directory(folder)) throw std::runtime_error("not a folder: " + folder);
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), folder);
    if (it.depth() == 0 && it->is_directory() && EqualsIgnoreAsciiCase(relative.string(), "tzvint")) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code error;
    if (it->is_regular_file() && IsPhpFile(relative) && it->file_size(error) <= kMaxScannedPhpBytes && !error)
      files.push_back(relative);
  }
  std::sort(files.begin(), files.end());
  std::vector<SiteWrite> writes;
  size_t count = 0;
  for (const fs::path& relative : files) {
    std::ifstream in(fs::path(folder) / relative, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + relative.string());
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string call = FirstWritingCall(source);
    if (call.empty()) continue;
    ++count;
    if (writes.size() < max_files) writes.push_back({relative.generic_string(), std::move(call)});
  }
  if (writing_files) *writing_files = count;
  return writes;
}

}  // namespace kestrune::tools
