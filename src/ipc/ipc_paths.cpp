// Checks on the paths and masks that PHP code sends to the IPC commands.
#include "ipc/ipc_paths.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "package/entry_name_index.h"

namespace kestrune {
namespace fs = std::filesystem;
namespace {

bool IsInside(const fs::path& folder, const fs::path& path) {
  auto folder_it = folder.begin();
  auto path_it = path.begin();
  for (; folder_it != folder.end(); ++folder_it, ++path_it) {
    if (folder_it->empty()) continue;  // the trailing "" of "dir/"
    if (path_it == path.end() || *path_it != *folder_it) return false;
  }
  return true;
}

}  // namespace

bool IsInternalEntry(std::string_view package_path) {
  return StartsWithIgnoreAsciiCase(package_path, "tzvint\\") || StartsWithIgnoreAsciiCase(package_path, "tzvint/");
}

std::optional<std::string> ResolveTargetInsideFolder(const std::string& data_folder, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) return std::nullopt;
  std::string slashed(target);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  const fs::path folder = fs::path(data_folder).lexically_normal();
  fs::path path = fs::path(slashed).is_absolute() ? fs::path(slashed) : folder / slashed;
  path = path.lexically_normal();
  if (path == folder || !IsInside(folder, path) || path.filename().empty()) return std::nullopt;

  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(path, error))) return std::nullopt;
  const fs::path real_folder = fs::weakly_canonical(folder, error);
  if (error) return std::nullopt;
  const fs::path real_parent = fs::weakly_canonical(path.parent_path(), error);
  if (error || !IsInside(real_folder, real_parent)) return std::nullopt;
  return path.string();
}

namespace {

// One character of the mask or name: a UTF-8 sequence, compared after the entry-name fold.
size_t CharLength(std::string_view text, size_t at) {
  const auto lead = static_cast<uint8_t>(text[at]);
  size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(length, text.size() - at);
}

// Matches the set starting after "[" at mask[at]; sets *after to the index past "]".
// An unclosed "[" is taken as a plain character.
std::optional<bool> MatchSet(std::string_view mask, size_t at, std::string_view ch, size_t* after) {
  bool negate = at < mask.size() && (mask[at] == '!' || mask[at] == '^');
  size_t i = negate ? at + 1 : at;
  bool matched = false;
  bool first = true;
  while (i < mask.size() && (mask[i] != ']' || first)) {
    first = false;
    const std::string_view low = mask.substr(i, CharLength(mask, i));
    i += low.size();
    std::string_view high = low;
    if (i + 1 < mask.size() && mask[i] == '-' && mask[i + 1] != ']') {
      high = mask.substr(i + 1, CharLength(mask, i + 1));
      i += 1 + high.size();
    }
    if (low <= ch && ch <= high) matched = true;
  }
  if (i >= mask.size()) return std::nullopt;
  *after = i + 1;
  return matched != negate;
}

// Whether the mask's token at m (a "?", a set or a character, never "*") takes the name's
// character ch; sets *next to the index past the token.
bool TokenMatches(std::string_view mask, size_t m, std::string_view ch, size_t* next) {
  if (mask[m] == '?') {
    *next = m + 1;
    return true;
  }
  if (mask[m] == '[') {
    size_t after = 0;
    if (auto set = MatchSet(mask, m + 1, ch, &after)) {
      *next = after;
      return *set;
    }
    *next = m + 1;
    return ch == "[";
  }
  const std::string_view want = mask.substr(m, CharLength(mask, m));
  *next = m + want.size();
  return want == ch;
}

// Every token but "*" takes exactly one character, so only the latest "*" ever needs to take
// one character more: at most name × mask steps, whatever the mask.
bool MatchWholeName(std::string_view name, std::string_view mask) {
  constexpr size_t kNoStar = std::string_view::npos;
  size_t n = 0;
  size_t m = 0;
  size_t star_m = kNoStar;  // the token after the latest "*"
  size_t star_n = 0;        // where that "*"'s share of the name ends
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      while (m < mask.size() && mask[m] == '*') ++m;
      if (m == mask.size()) return true;
      star_m = m;
      star_n = n;
      continue;
    }
    const std::string_view ch = name.substr(n, CharLength(name, n));
    size_t next = 0;
    if (m < mask.size() && TokenMatches(mask, m, ch, &next)) {
      n += ch.size();
      m = next;
      continue;
    }
    if (star_m == kNoStar) return false;
    star_n += CharLength(name, star_n);
    n = star_n;
    m = star_m;
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace

bool MatchesFileMask(std::string_view name, std::string_view mask) {
  const std::string folded_name = FoldEntryName(name);
  const std::string folded_mask = FoldEntryName(mask);
  return MatchWholeName(folded_name, folded_mask);
}

}  // namespace kestrune
