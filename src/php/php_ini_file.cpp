/*
 * Reads and rewrites a PHP ini file given as raw bytes. The encoding comes from a byte order mark
 * (UTF-8 with or without one, UTF-16 little or big endian), and the text is decoded to UTF-8 for
 * all work. PreparePhpIni fills in folder placeholders, can put the shell library ahead of the
 * package's own prepend file, ends every line with CR LF and encodes the result as it came, with
 * the same mark. PhpPostMaxSize reads the last post_max_size setting as a PHP size.
 */
#include "php/php_ini_file.h"

#include <utility>
#include <vector>

#include "base/text.h"

namespace kestrune {
namespace {

enum class IniEncoding { kUtf8, kUtf8Bom, kUtf16Le, kUtf16Be };

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// Bytes without a known mark are taken as UTF-8, so UTF-16 text without a mark is not recognised.
IniEncoding DetectEncoding(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Bom)) return IniEncoding::kUtf8Bom;
  if (bytes.starts_with(kUtf16LeBom)) return IniEncoding::kUtf16Le;
  if (bytes.starts_with(kUtf16BeBom)) return IniEncoding::kUtf16Be;
  return IniEncoding::kUtf8;
}

std::u16string DecodeUtf16(std::string_view bytes, bool big_endian) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // The loop needs a whole pair, so an odd last byte is dropped: five bytes give two units.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<uint8_t>(bytes[i]);
    const auto second = static_cast<uint8_t>(bytes[i + 1]);
    // Little endian puts the low byte first: bytes 0x41 0x00 give unit 0x0041.
    text.push_back(static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first));
  }
  return text;
}

std::string EncodeUtf16(std::u16string_view text, bool big_endian) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes.push_back(big_endian ? high : low);
    bytes.push_back(big_endian ? low : high);
  }
  return bytes;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes past the inserted text, so a replacement containing `what` is not replaced
  // again: "a" replaced by "aa" in "xa" gives "xaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Every line followed by CR LF; a last line without an ending gets one, no empty line is added.
std::string WithCrLfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(start, end - start));
    out.append("\r\n");
    // A CR LF pair counts as one ending, while a lone CR or LF each ends a line: "a\rb" becomes
    // "a\r\nb\r\n", and blank lines are kept.
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return out;
}

// "auto_prepend_file" lines of the package's own become "kestrune.app_prepend_file" (the
// library includes that file), and the library itself is prepended.
void NameShellLibrary(std::string& text, const std::string& library) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    size_t line_end = end;
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++line_end;
    // The line keeps its own ending; the last line, which may have none, takes the rest of the
    // text.
    std::string line = text.substr(start, line_end + 1 > text.size() ? text.size() - start : line_end + 1 - start);
    const size_t key_start = line.find_first_not_of(" \t");
    constexpr std::string_view kKey = "auto_prepend_file";
    // The key must be followed by more text whose first non-blank is '=', so "auto_prepend_filex =
    // y" is left alone; the key matches in any ASCII case.
    if (key_start != std::string::npos && line.size() - key_start > kKey.size() &&
        EqualsIgnoreAsciiCase(std::string_view(line).substr(key_start, kKey.size()), kKey)) {
      const size_t after = line.find_first_not_of(" \t", key_start + kKey.size());
      if (after != std::string::npos && line[after] == '=')
        line.replace(key_start, kKey.size(), "kestrune.app_prepend_file");
    }
    out += line;
    start = line_end + 1;
  }
  // Puts the appended setting on a line of its own.
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += "\n";
  // The library's setting comes after every line of the file.
  out += "auto_prepend_file = \"" + library + "\"\n";
  text = std::move(out);
}

std::string DecodedText(std::string_view ini, IniEncoding encoding) {
  switch (encoding) {
    case IniEncoding::kUtf8:
      return std::string(ini);
    case IniEncoding::kUtf8Bom:
      return std::string(ini.substr(kUtf8Bom.size()));
    case IniEncoding::kUtf16Le:
      // The two-byte mark is skipped before decoding.
      return Utf16ToUtf8(DecodeUtf16(ini.substr(2), false));
    case IniEncoding::kUtf16Be:
      return Utf16ToUtf8(DecodeUtf16(ini.substr(2), true));
  }
  return std::string(ini);
}

// A count as PHP reads a size: digits, then K, M or G; nullopt for anything else.
std::optional<int64_t> ParseIniQuantity(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  int shift = 0;
  if (!value.empty()) {
    switch (value.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        break;
    }
    if (shift > 0) value.remove_suffix(1);
  }
  // At most 12 digits; a sign must come first, before the digits.
  if (value.empty() || value.size() > 12) return std::nullopt;
  int64_t count = 0;
  for (const char c : value) {
    // Spaces or a decimal point make it unreadable: "1.5M" gives nullopt, "8M" gives 8 << 20 =
    // 8388608.
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + (c - '0');
  }
  count <<= shift;
  return negative ? -count : count;
}

}  // namespace

std::optional<uint64_t> PhpPostMaxSize(std::string_view ini) {
  constexpr std::string_view kKey = "post_max_size";
  const std::string text = DecodedText(ini, DetectEncoding(ini));
  std::optional<std::string> last;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    // The key must start the trimmed line, in its own case, so lines commented out with ';' are
    // skipped.
    if (!line.starts_with(kKey)) continue;
    line = Trim(std::string_view(line).substr(kKey.size()));
    // A longer key such as "post_max_size_x" is left here: after the key comes "_x", not '='.
    if (!line.starts_with('=')) continue;
    line = Trim(std::string_view(line).substr(1));
    // An inline comment goes before quotes are stripped: "\"16M\" ; note" gives 16M.
    if (const size_t comment = line.find(';'); comment != std::string::npos) line = Trim(line.substr(0, comment));
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = Trim(line.substr(1, line.size() - 2));
    // Each later setting replaces an earlier one.
    last = std::move(line);
  }
  // No setting at all gives 8 MiB.
  if (!last) return uint64_t{8} << 20;
  const std::optional<int64_t> count = ParseIniQuantity(*last);
  // Zero, a negative count or an unreadable value gives nullopt.
  if (!count || *count <= 0) return std::nullopt;
  return static_cast<uint64_t>(*count);
}

std::string PreparePhpIni(std::string_view ini, const PhpIniFolders& folders) {
  const IniEncoding encoding = DetectEncoding(ini);
  std::string text = DecodedText(ini, encoding);

  const std::pair<std::string_view, const std::string*> placeholders[] = {
      {"%KVRPHPEXEPATH%", &folders.executable_folder},  {"%KVRPHPDATAPATH%", &folders.data_folder},
      {"%KVRPHPSTORAGEPATH%", &folders.storage_folder}, {"%KVRPHPTEMPPATH%", &folders.temp_folder},
      {"%KVRPHPVIRTUALTEMP%", &folders.virtual_temp},
  };
  // Tokens are replaced in this order, so a folder path holding a later token has it replaced too.
  for (const auto& [name, value] : placeholders) ReplaceAll(text, name, *value);
  if (!folders.shell_library.empty()) NameShellLibrary(text, folders.shell_library);
  // Comes after the library line is added, so that line also ends with CR LF.
  text = WithCrLfLines(text);

  // The output keeps the input's encoding and mark.
  switch (encoding) {
    case IniEncoding::kUtf8:
      return text;
    case IniEncoding::kUtf8Bom:
      return std::string(kUtf8Bom) + text;
    case IniEncoding::kUtf16Le:
      return std::string(kUtf16LeBom) + EncodeUtf16(Utf8ToUtf16(text), false);
    case IniEncoding::kUtf16Be:
      return std::string(kUtf16BeBom) + EncodeUtf16(Utf8ToUtf16(text), true);
  }
  return text;
}

}  // namespace kestrune
