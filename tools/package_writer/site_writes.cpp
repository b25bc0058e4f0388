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

// The argument that starts at `at`: up to the comma, ")" or ";" that ends it at its own depth.
std::string_view ArgumentText(std::string_view lowered, size_t at) {
  int depth = 0;
  size_t end = at;
  for (; end < lowered.size() && end - at < 4096; ++end) {
    const char c = lowered[end];
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ';' || (c == ',' && depth == 0)) break;
  }
  return lowered.substr(std::min(at, lowered.size()), end - std::min(at, lowered.size()));
}

// Where the argument after the one starting at `at` starts (the end of the text when none).
size_t NextArgument(std::string_view lowered, size_t at) {
  const size_t end = at + ArgumentText(lowered, at).size();
  return end < lowered.size() && lowered[end] == ',' ? end + 1 : lowered.size();
}

// Whether `name` ("$dir" or a constant's "store") stands in `text` as a whole name.
bool HasName(std::string_view text, std::string_view name) {
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const size_t after = at + name.size();
    if (after < text.size() && IsNameCharacter(text[after])) continue;
    if (name.front() != '$' && at > 0 && (IsNameCharacter(text[at - 1]) || text[at - 1] == '$')) continue;
    return true;
  }
  return false;
}

bool NamesStorage(std::string_view text, const std::vector<std::string>& names) {
  if (text.find("kvr_storage_folder") != std::string_view::npos) return true;
  for (const std::string& name : names)
    if (HasName(text, name)) return true;
  return false;
}

// The variables ("$dir") and constants ("store") the file sets from the storage folder, or
// from another of them: `$dir = kvr_storage_folder();`, `$db = $dir . 'app.db';`,
// `define('STORE', kvr_storage_folder());`.
std::vector<std::string> StorageNames(std::string_view lowered) {
  struct Assignment {
    std::string name;
    std::string_view value;
  };
  std::vector<Assignment> assignments;
  if (lowered.find("kvr_storage_folder") == std::string_view::npos) return {};
  for (size_t at = 0; at < lowered.size() && assignments.size() < 10000;) {
    size_t end = lowered.find(';', at);
    if (end == std::string_view::npos) end = lowered.size();
    const std::string_view statement = lowered.substr(at, end - at);
    at = end + 1;
    if (const size_t define = statement.find("define"); define != std::string_view::npos) {
      const size_t quote = statement.find_first_of("'\"", define);
      const size_t close = quote == std::string_view::npos ? quote : statement.find(statement[quote], quote + 1);
      if (close != std::string_view::npos)
        assignments.push_back({std::string(statement.substr(quote + 1, close - quote - 1)), statement.substr(close)});
      continue;
    }
    // "$name = value": the name just before the statement's first "=".
    const size_t equals = statement.find('=');
    if (equals == std::string_view::npos || equals == 0 ||
        (equals + 1 < statement.size() && (statement[equals + 1] == '=' || statement[equals + 1] == '>')))
      continue;
    size_t name_end = equals;
    while (name_end > 0 && (statement[name_end - 1] == ' ' || statement[name_end - 1] == '\t')) --name_end;
    size_t name_start = name_end;
    while (name_start > 0 && IsNameCharacter(statement[name_start - 1])) --name_start;
    if (name_start == 0 || statement[name_start - 1] != '$' || name_start == name_end) continue;
    assignments.push_back(
        {std::string(statement.substr(name_start - 1, name_end - name_start + 1)), statement.substr(equals + 1)});
  }
  std::vector<std::string> names;
  for (bool grew = true; grew && names.size() < 64;) {
    grew = false;
    for (const Assignment& assignment : assignments) {
      if (std::find(names.begin(), names.end(), assignment.name) != names.end()) continue;
      if (NamesStorage(assignment.value, names)) {
        names.push_back(assignment.name);
        grew = true;
      }
    }
  }
  return names;
}

bool IsPhpFile(const fs::path& path) {
  const std::string extension = AsciiLower(path.extension().string());
  return extension == ".php" || extension == ".phtml" || extension == ".inc" || extension == ".php5" ||
         extension == ".php7";
}

}  // namespace

std::string FirstWritingCall(std::string_view source) {
  const std::string lowered = AsciiLower(source);
  const std::vector<std::string> storage = StorageNames(lowered);
  size_t best = std::string::npos;
  std::string found;
  // `target` is where the written path's argument starts: a call that writes below the storage
  // folder is what the guide asks for, and no reason to warn.
  const auto consider = [&](size_t at, size_t length, size_t target) {
    if (at >= best || NamesStorage(ArgumentText(lowered, target), storage)) return;
    best = at;
    found = std::string(source.substr(at, length));
  };
  size_t start = 0;
  for (std::string_view name : {"file_put_contents", "mkdir", "touch", "move_uploaded_file", "sqlite_open"}) {
    for (size_t from = 0;;) {
      const size_t arguments = FindCall(lowered, name, from, &start);
      if (arguments == std::string::npos || start >= best) break;
      consider(start, name.size(), name == "move_uploaded_file" ? NextArgument(lowered, arguments) : arguments);
      from = arguments;
    }
  }
  for (size_t from = 0;;) {
    const size_t arguments = FindCall(lowered, "fopen", from, &start);
    if (arguments == std::string::npos || start >= best) break;
    if (FopenWrites(lowered, arguments)) {
      const size_t close = lowered.find(')', arguments);
      consider(start, close == std::string::npos ? 5 : close - start + 1, arguments);
    }
    from = arguments;
  }
  // A SQLite database is a file: a PDO DSN or the SQLite3 class.
  for (std::string_view marker : {"'sqlite:", "\"sqlite:", "new sqlite3"}) {
    for (size_t at = lowered.find(marker); at != std::string::npos && at < best; at = lowered.find(marker, at + 1)) {
      const size_t open = marker.front() == 'n' ? lowered.find('(', at) : at;
      consider(at, marker.size(), open == std::string::npos ? lowered.size() : open + (open == at ? 0 : 1));
    }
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
