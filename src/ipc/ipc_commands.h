// The handler of the PHP side's IPC requests: reads the command number "c" and its parameters
// "p1", "p2", "p3", carries out the command against the host and fills the reply's "r".
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "ipc/ipc_command_host.h"
#include "ipc/ipc_value_storage.h"

namespace kestrune {

// The commands and their numbers, declared once: the enum below and the constants of the PHP
// side the shell ships (php/php_shell_library.h) are both made from this list.
#define KESTRUNE_IPC_COMMANDS(X)  \
  X(IpcCmdVirtualizeExtFile, 1)   \
  X(IpcCmdNoOp, 2)                \
  X(IpcCmdVirtualizeFile, 3)      \
  X(IpcCmdGetVariable, 4)         \
  X(IpcCmdGetProtectedString, 5)  \
  X(IpcCmdDecipherText, 6)        \
  X(IpcCmdGetLocalString, 7)      \
  X(IpcCmdSetVariable, 8)         \
  X(IpcCmdRunScriptUrl, 9)        \
  X(IpcCmdWriteEntryFile, 10)     \
  X(IpcCmdCallScriptFunction, 11) \
  X(IpcCmdVirtualizeMask, 12)     \
  X(IpcCmdIsClosing, 13)          \
  X(IpcCmdGetScriptFolder, 14)    \
  X(IpcCmdGetFileSpec, 15)        \
  X(IpcCmdListEntries, 16)

#define KESTRUNE_IPC_COMMAND_ENUMERATOR(name, number) name = (number),
enum class IpcCommand : int32_t { KESTRUNE_IPC_COMMANDS(KESTRUNE_IPC_COMMAND_ENUMERATOR) };
#undef KESTRUNE_IPC_COMMAND_ENUMERATOR

struct IpcCommandName {
  IpcCommand command;
  std::string_view name;  // the enumerator's own name
};

#define KESTRUNE_IPC_COMMAND_NAME(name, number) IpcCommandName{IpcCommand::name, #name},
// Every command, in the order of its number.
inline constexpr IpcCommandName kIpcCommands[] = {KESTRUNE_IPC_COMMANDS(KESTRUNE_IPC_COMMAND_NAME)};
#undef KESTRUNE_IPC_COMMAND_NAME
#undef KESTRUNE_IPC_COMMANDS

class IpcCommandHandler {
 public:
  explicit IpcCommandHandler(IpcCommandHost& host) : host_(host) {}

  // Called on a connection's thread, several at once. A command that fails throws; the server
  // answers with the reason (kIpcErrorName). Unknown commands leave the reply empty.
  void HandleIpcRequest(const TStreamStorage& request, TStreamStorage& reply);

 private:
  void VirtualizeFile(const std::string& package_path);
  void WriteEntryFile(const std::string& entry, const std::string& target, TStreamStorage& reply);
  void CallScriptFunction(const std::string& line, const std::string& default_value, TStreamStorage& reply);
  void VirtualizeMask(const std::string& mask);
  std::string ProtectedString(const std::string& name);
  std::string ListEntries();

  IpcCommandHost& host_;
  // Masks already handled by command 12; the lock also keeps two connections from treating the
  // same mask at once.
  std::mutex masks_mutex_;
  std::set<std::string> virtualized_masks_;
};

}  // namespace kestrune
