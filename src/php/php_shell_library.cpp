/*
 * Builds the PHP source of the shell library once: a fixed head, one define() per entry of the IPC
 * server's command list, then a fixed body whose functions send those numbers over the shell's
 * socket. A single conversion turns command names into PHP constant names, and it serves both the
 * source and PhpShellCommandConstant, so C++ code names exactly the constants the library defines.
 * The source is built on first use and kept for the rest of the process.
 */
#include "php/php_shell_library.h"

namespace kestrune {
namespace {

// Loaded before every script: it only defines constants, functions and a class, and includes the
// publication's own auto_prepend_file (kept under "kestrune.app_prepend_file") at its end. The
// command constants go between the two parts.
constexpr std::string_view kHead = R"kestrune(<?php
// The shell's PHP side, loaded before every script of the publication. Each kvr_* function
// sends one command to the shell over its IPC socket and returns the shell's answer; a failed
// command (the shell closed the connection without an answer) throws KestruneShellException.
if (!function_exists('kvr_get_variable')) {
)kestrune";

// The functions here write this frame: an 8-byte zero id length, an 8-byte data length
// (little-endian, pack 'P'), then named values. Each value is a 4-byte name length, the name in
// UTF-16LE, an 8-byte value size and the value. The command goes as value "c" in 4 bytes, and
// texts are sent as UTF-16LE except p1 of the decipher command. A reply has the same head: an id
// of at most 64 KiB is skipped, the data may be at most 256 MiB, and its value named "r" (in
// UTF-16LE, "r\0") is the result.
constexpr std::string_view kBody = R"kestrune(
class KestruneShellException extends RuntimeException {}

function _kvr_shell_socket_path(): string {
    $socket = getenv('KVR_IPC_SOCKET');
    if ($socket === false || $socket === '') {
        throw new KestruneShellException('not run by the Kestrune shell (KVR_IPC_SOCKET is not set)');
    }
    return $socket;
}

function _kvr_shell_connection(bool $fresh = false) {
    static $socket = null;
    // A kept connection that reads as ready while no call is under way was closed by the shell
    // (it ends a connection after a failed command): it is opened again before a frame goes,
    // as a frame sent on it would be lost and sending it again would run the command twice.
    if (!$fresh && $socket !== null) {
        $ready = [$socket];
        $none = null;
        if (@stream_select($ready, $none, $none, 0) !== 0) $fresh = true;
    }
    if ($fresh && $socket !== null) {
        @fclose($socket);
        $socket = null;
    }
    if ($socket === null) {
        $connected = @stream_socket_client('unix://' . _kvr_shell_socket_path(), $errno, $errstr, 5);
        if ($connected === false) throw new KestruneShellException("cannot reach the shell: $errstr");
        stream_set_timeout($connected, 60);
        $socket = $connected;
    }
    return $socket;
}

function _kvr_shell_utf16(string $utf8): string {
    return iconv('UTF-8', 'UTF-16LE', $utf8);
}

function _kvr_shell_value(string $name, string $value): string {
    $name16 = _kvr_shell_utf16($name);
    return pack('V', strlen($name16)) . $name16 . pack('P', strlen($value)) . $value;
}

function _kvr_shell_read($socket, int $count): ?string {
    $data = '';
    while (strlen($data) < $count) {
        $piece = fread($socket, $count - strlen($data));
        if ($piece === false || $piece === '') return null;
        $data .= $piece;
    }
    return $data;
}

// The reply's value "r" (null when the reply has none).
function _kvr_shell_reply_value(string $data): ?string {
    $at = 0;
    $length = strlen($data);
    while ($at < $length) {
        if ($length - $at < 4) throw new KestruneShellException('damaged reply from the shell');
        $name_length = unpack('V', $data, $at)[1];
        $at += 4;
        if ($name_length > $length - $at) throw new KestruneShellException('damaged reply from the shell');
        $name = substr($data, $at, $name_length);
        $at += $name_length;
        if ($length - $at < 8) throw new KestruneShellException('damaged reply from the shell');
        $size = unpack('P', $data, $at)[1];
        $at += 8;
        if ($size < 0 || $size > $length - $at) throw new KestruneShellException('damaged reply from the shell');
        if ($name === "r\0") return substr($data, $at, $size);
        $at += $size;
    }
    return null;
}

// Sends command $c; p1 is bytes for _KVR_CMD_DECIPHER_TEXT and text otherwise.
function _kvr_shell_call(int $c, string $p1 = '', string $p2 = '', bool $p3 = false): ?string {
    $data = _kvr_shell_value('c', pack('V', $c));
    if ($p1 !== '') $data .= _kvr_shell_value('p1', $c === _KVR_CMD_DECIPHER_TEXT ? $p1 : _kvr_shell_utf16($p1));
    if ($p2 !== '') $data .= _kvr_shell_value('p2', _kvr_shell_utf16($p2));
    if ($p3) $data .= _kvr_shell_value('p3', "\x01");
    $frame = pack('P', 0) . pack('P', strlen($data)) . $data;
    // A frame that could not be written reached no command: it is sent once more, on a new
    // connection. Once written it is never sent again, whatever comes back.
    $socket = _kvr_shell_connection();
    if (@fwrite($socket, $frame) !== strlen($frame)) {
        $socket = _kvr_shell_connection(true);
        if (@fwrite($socket, $frame) !== strlen($frame)) $socket = null;
    }
    while ($socket !== null) {
        $head = _kvr_shell_read($socket, 8);
        if ($head === null) break;
        $id_length = unpack('P', $head)[1];
        if ($id_length < 0 || $id_length > 65536) throw new KestruneShellException('damaged reply from the shell');
        if ($id_length > 0 && _kvr_shell_read($socket, $id_length) === null) break;
        $size_bytes = _kvr_shell_read($socket, 8);
        if ($size_bytes === null) break;
        $size = unpack('P', $size_bytes)[1];
        if ($size < 0 || $size > 256 * 1024 * 1024) throw new KestruneShellException('damaged reply from the shell');
        $reply = $size > 0 ? _kvr_shell_read($socket, $size) : '';
        if ($reply === null) break;
        return _kvr_shell_reply_value($reply);
    }
    _kvr_shell_connection(true);
    throw new KestruneShellException("the shell did not answer command $c");
}

// writes the site entry "ext\$name" as a file in the data folder.
function kvr_virtualize_ext_file(string $name): void { _kvr_shell_call(_KVR_CMD_VIRTUALIZE_EXT_FILE, $name); }
// does nothing (a round trip to the shell).
function kvr_noop(string $text = ''): void { _kvr_shell_call(_KVR_CMD_NO_OP, $text); }
// writes the site entry $path as a file at the data folder + $path.
function kvr_virtualize_file(string $path): void { _kvr_shell_call(_KVR_CMD_VIRTUALIZE_FILE, $path); }
// a publication variable; "isappterminated" answers "1" while the shell closes.
function kvr_get_variable(string $name, string $default = ''): string {
    return _kvr_shell_call(_KVR_CMD_GET_VARIABLE, $name, $default) ?? '';
}
// a protected string of the publication settings, deciphered.
function kvr_get_protected_string(string $name): string { return _kvr_shell_call(_KVR_CMD_GET_PROTECTED_STRING, $name) ?? ''; }
// deciphers bytes enciphered for this publication.
function kvr_decipher_text(string $bytes): string { return _kvr_shell_call(_KVR_CMD_DECIPHER_TEXT, $bytes) ?? ''; }
// a localized string of the publication.
function kvr_get_local_string(string $key): string { return _kvr_shell_call(_KVR_CMD_GET_LOCAL_STRING, $key) ?? ''; }
// sets a publication variable; $permanent keeps it in the state file across runs.
function kvr_set_variable(string $name, string $value, bool $permanent = false): void {
    _kvr_shell_call(_KVR_CMD_SET_VARIABLE, $name, $value, $permanent);
}
// runs a script link ("dodudizu://" + $url) in the main window.
function kvr_run_script_url(string $url): void { _kvr_shell_call(_KVR_CMD_RUN_SCRIPT_URL, $url); }
// writes a package entry as a file ($target empty: the data folder + $entry); its path.
function kvr_write_entry_file(string $entry, string $target = ''): string {
    return _kvr_shell_call(_KVR_CMD_WRITE_ENTRY_FILE, $entry, $target) ?? '';
}
// calls a script routine: "Routine|arg1|arg2", or "unit.Routine|..."; $default when it has no result.
function kvr_call_script_function(string $call, string $default = ''): string {
    return _kvr_shell_call(_KVR_CMD_CALL_SCRIPT_FUNCTION, $call, $default) ?? '';
}
// writes every site entry matching $mask that the data folder lacks.
function kvr_virtualize_mask(string $mask): void { _kvr_shell_call(_KVR_CMD_VIRTUALIZE_MASK, $mask); }
// whether the publication is closing.
function kvr_is_closing(): bool {
    $reply = _kvr_shell_call(_KVR_CMD_IS_CLOSING);
    return $reply !== null && $reply !== '' && $reply !== "\0";
}
// the folder of the script the shell runs, as the shell sees it.
function kvr_get_script_folder(): string { return _kvr_shell_call(_KVR_CMD_GET_SCRIPT_FOLDER) ?? ''; }
// the bytes of the internal entry "fichspec.dat" (empty when there is none).
function kvr_get_file_spec(): string { return _kvr_shell_call(_KVR_CMD_GET_FILE_SPEC) ?? ''; }
// the names of the site archive's entries, lower-cased, in the archive's order.
function kvr_list_entries(): array {
    $text = _kvr_shell_call(_KVR_CMD_LIST_ENTRIES) ?? '';
    if (substr($text, 0, 3) === "\xEF\xBB\xBF") $text = substr($text, 3);
    $lines = explode("\r\n", $text);
    if (end($lines) === '') array_pop($lines);
    return $lines;
}

// The folder that outlives every run (sessions, databases, uploads), with a trailing "/".
function kvr_storage_folder(): string { return kvr_get_variable('ZVPubStorageLocation'); }
// The data folder: where the site's files are for PHP (DOCUMENT_ROOT), with a trailing "/".
function kvr_data_folder(): string { return kvr_get_variable('ZVPHPDataPath'); }

}

if (($kvr_app_prepend = get_cfg_var('kestrune.app_prepend_file')) !== false && $kvr_app_prepend !== '') {
    unset($kvr_app_prepend);
    require get_cfg_var('kestrune.app_prepend_file');
} else {
    unset($kvr_app_prepend);
}
)kestrune";

// "IpcCmdGetVariable" as "_KVR_CMD_GET_VARIABLE".
std::string PhpConstantName(std::string_view command) {
  // A name without the prefix is converted whole, so the result still starts with _KVR_CMD_.
  constexpr std::string_view kPrefix = "IpcCmd";
  if (command.starts_with(kPrefix)) command.remove_prefix(kPrefix.size());
  std::string name = "_KVR_CMD_";
  // Each capital after the first character starts a new word. Example: after the prefix,
  // "GetVariable" yields G, ET, _V, ARIABLE, giving _KVR_CMD_GET_VARIABLE, and "NoOp" gives
  // _KVR_CMD_NO_OP. Consecutive capitals each get an underscore, so "IPC" would become I_P_C.
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) name += '_';
      name += c;
    } else {
      // Only ASCII a to z are raised, whatever the locale; digits and every other byte pass
      // unchanged.
      name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  }
  return name;
}

// The defines go between kHead and kBody, inside the head's function_exists guard that kBody
// closes. A second load of the library in one PHP run therefore redefines neither the constants
// nor the functions, which PHP would reject.
std::string BuildSource() {
  std::string source(kHead);
  source += "\n// The IPC server's command numbers.\n";
  // Each command gets its number as a signed 32-bit decimal, in list order. The body's pack('V')
  // sends it back as 4 little-endian bytes.
  for (const IpcCommandName& command : kIpcCommands)
    source += "define('" + PhpConstantName(command.name) + "', " +
              std::to_string(static_cast<int32_t>(command.command)) + ");\n";
  source += kBody;
  return source;
}

}  // namespace

// A function-local static is initialized once, even when the first calls come from several threads
// at once. The returned view stays valid for the rest of the program.
std::string_view PhpShellLibrarySource() {
  static const std::string source = BuildSource();
  return source;
}

// This searches the same list the source is built from, so any name returned here is one the
// library defines.
std::string PhpShellCommandConstant(IpcCommand command) {
  for (const IpcCommandName& entry : kIpcCommands)
    if (entry.command == command) return PhpConstantName(entry.name);
  // A command missing from kIpcCommands gets an empty string, because the library defines no
  // constant for it.
  return std::string();
}

}  // namespace kestrune
