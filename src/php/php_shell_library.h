// The PHP side of the shell: a PHP library that every php-cgi of the publication loads first
// (the php-cgi-fcgi.ini the shell writes names it as auto_prepend_file). It gives PHP code one
// function per command of the IPC server (kvr_get_variable, kvr_set_variable, ...), spoken over
// the socket the shell names in KVR_IPC_SOCKET. docs/publishing.md lists the functions.
// The command numbers it sends are constants made from the IPC server's list of commands.
#pragma once

#include <string>
#include <string_view>

#include "ipc/ipc_commands.h"

namespace kestrune {

inline constexpr std::string_view kPhpShellLibraryFileName = "kestrune-shell.php";

// The library's PHP source.
std::string_view PhpShellLibrarySource();

// The name of the PHP constant the library defines for the command: IpcCmdGetVariable is
// _KVR_CMD_GET_VARIABLE.
std::string PhpShellCommandConstant(IpcCommand command);

}  // namespace kestrune
