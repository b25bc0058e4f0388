// The interpreter's ini file: placeholders, line ends, encodings and the shell's prepend file.
#include "php/php_ini_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {
namespace {

// ASCII text as UTF-16 little-endian bytes.
std::string Utf16Le(std::string_view ascii) {
  // Puts a zero byte after each character; this is the UTF-16 little-endian form only for ASCII
  // text.
  std::string bytes;
  for (const char c : ascii) bytes += std::string{c, '\0'};
  return bytes;
}

TEST(PhpIniFile, KeepsItsEncodingAndEndsEveryLine) {
  PhpIniFolders folders;
  folders.data_folder = "/d";
  // Every line ends in CRLF, a last line without an ending gets one, and empty input stays empty.
  // A UTF-8 mark is kept. With the FF FE mark the file is read and written back as UTF-16
  // little-endian. The placeholder becomes the data folder.
  const struct {
    std::string name, in, out;
  } cases[] = {
      {"empty", "", ""},
      {"last line without ending", "a\nb", "a\r\nb\r\n"},
      {"empty lines kept", "a\n\n\r\nb\r\n", "a\r\n\r\n\r\nb\r\n"},
      {"UTF-8 mark kept", "\xEF\xBB\xBFx=%KVRPHPDATAPATH%", "\xEF\xBB\xBFx=/d\r\n"},
      {"UTF-16 little-endian", "\xFF\xFE" + Utf16Le("x=%KVRPHPDATAPATH%"), "\xFF\xFE" + Utf16Le("x=/d\r\n")},
  };
  for (const auto& c : cases) EXPECT_EQ(PreparePhpIni(c.in, folders), c.out) << c.name;
}

// The shell's PHP side comes first; the package's own prepend file moves to a key the library
// reads, whatever its spelling; a commented line or a longer key stays as it is.
TEST(PhpIniFile, NamesTheShellsLibraryBeforeThePackagesPrependFile) {
  PhpIniFolders folders;
  folders.data_folder = "/d";
  folders.shell_library = "/t/kestrune-shell.php";
  // The shell's line comes after the last line, even in an empty file.
  const std::string shell_line = "auto_prepend_file = \"/t/kestrune-shell.php\"\r\n";
  const struct {
    std::string name, in, out;
  } cases[] = {
      {"empty", "", shell_line},
      {"own prepend file", "a=1\n  Auto_Prepend_File = %KVRPHPDATAPATH%/boot.php\nb=2",
       "a=1\r\n  kestrune.app_prepend_file = /d/boot.php\r\nb=2\r\n" + shell_line},
      {"comment and longer key", "; auto_prepend_file = x\nauto_prepend_file_x = y\r\n",
       "; auto_prepend_file = x\r\nauto_prepend_file_x = y\r\n" + shell_line},
      {"UTF-16", "\xFF\xFE" + Utf16Le("auto_prepend_file=z"),
       "\xFF\xFE" + Utf16Le("kestrune.app_prepend_file=z\r\n" + shell_line)},
  };
  for (const auto& c : cases) EXPECT_EQ(PreparePhpIni(c.in, folders), c.out) << c.name;
}

TEST(PhpIniFile, PostMaxSizeIsReadAsPhpReadsIt) {
  // When unset, the size is 8 MiB. K, M and G multiply by 1,024, 1,024 squared and 1,024 cubed, so
  // 64M is 67,108,864 bytes. Blanks, quotes and a ';' comment after the value are ignored, and the
  // last line wins. Zero, a negative value or a word gives no limit.
  const struct {
    std::string name, ini;
    std::optional<uint64_t> size;
  } cases[] = {
      {"not set: PHP's own", "memory_limit = 128M\n", 8u << 20},
      {"megabytes", "post_max_size = 64M\r\n", 64u << 20},
      {"plain count, blanks, comment", "  post_max_size=1500 ; bytes\n", 1500},
      {"kilobytes, quoted", "post_max_size = \"16k\"\n", 16u << 10},
      {"gigabytes", "post_max_size = 2G", uint64_t{2} << 30},
      {"last line wins", "post_max_size = 1M\npost_max_size = 3M\n", 3u << 20},
      {"commented out", ";post_max_size = 1M\n", 8u << 20},
      {"another key with the name inside", "max_post_max_size = 1M\n", 8u << 20},
      {"zero: no limit", "post_max_size = 0\n", std::nullopt},
      {"negative: no limit", "post_max_size = -1\n", std::nullopt},
      {"not a count", "post_max_size = lots\n", std::nullopt},
      {"UTF-16", "\xFF\xFE" + Utf16Le("post_max_size = 5M\r\n"), 5u << 20},
  };
  // Each case names itself on failure, since one loop runs them all.
  for (const auto& c : cases) EXPECT_EQ(PhpPostMaxSize(c.ini), c.size) << c.name;
}

}  // namespace
}  // namespace kestrune
