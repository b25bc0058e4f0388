// The PHP interpreter's ini file: the package's "php.ini" with its folder placeholders replaced
// by real paths, written as "php-cgi-fcgi.ini" where php-cgi looks for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "package/php_ini_entry.h"

namespace kestrune {

inline constexpr std::string_view kPhpIniFileName = "php-cgi-fcgi.ini";

// The values of the placeholders: real paths without a trailing "/".
struct PhpIniFolders {
  std::string executable_folder;  // %KVRPHPEXEPATH%
  std::string data_folder;        // %KVRPHPDATAPATH%
  std::string storage_folder;     // %KVRPHPSTORAGEPATH%
  std::string temp_folder;        // %KVRPHPTEMPPATH%
  std::string virtual_temp;       // %KVRPHPVIRTUALTEMP%
  // The shell's PHP library (not a placeholder): when set, it becomes PHP's auto_prepend_file,
  // and a prepend file of the package's own moves to "kestrune.app_prepend_file", which the
  // library includes in its turn.
  std::string shell_library;
};

// Replaces every occurrence (case-sensitive) of each placeholder, in the order above, and ends
// every line with CR LF (lines may have ended with CR LF, LF or CR). The text keeps its
// encoding: UTF-8 with or without a byte-order mark, or UTF-16 (either byte order) with one.
// Empty text stays empty, unless the shell's library is to be named.
std::string PreparePhpIni(std::string_view ini, const PhpIniFolders& folders);

// The largest request body PHP takes under `ini` (in any of the encodings above): its last
// "post_max_size" line, a count with an optional K, M or G; PHP's own 8 MiB when no line sets
// it. Nullopt when PHP takes any size (0 or a negative count) or the value is not a count.
std::optional<uint64_t> PhpPostMaxSize(std::string_view ini);

}  // namespace kestrune
