// The PHP side of the shell: a PHP library that every php-cgi of the publication loads first
// (the php-cgi-fcgi.ini the shell writes names it as auto_prepend_file). It gives PHP code one
// function per command of the IPC server (kvr_get_variable, kvr_set_variable, ...), spoken over
// the socket the shell names in KVR_IPC_SOCKET. docs/publishing.md lists the functions.
#pragma once

#include <string_view>

namespace kestrune {

inline constexpr std::string_view kPhpShellLibraryFileName = "kestrune-shell.php";

// The library's PHP source.
std::string_view PhpShellLibrarySource();

}  // namespace kestrune
