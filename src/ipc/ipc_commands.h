// The handler of the PHP side's IPC requests: reads the command number "c" and its parameters
// "p1", "p2", "p3", carries out the command against the host and fills the reply's "r".
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "ipc/ipc_command_host.h"
#include "ipc/ipc_value_storage.h"

namespace kestrune {

enum class IpcCommand : int32_t {
  IpcCmdVirtualizeExtFile = 1,
  IpcCmdNoOp = 2,
  IpcCmdVirtualizeFile = 3,
  IpcCmdGetVariable = 4,
  IpcCmdGetProtectedString = 5,
  IpcCmdDecipherText = 6,
  IpcCmdGetLocalString = 7,
  IpcCmdSetVariable = 8,
  IpcCmdRunScriptUrl = 9,
  IpcCmdWriteEntryFile = 10,
  IpcCmdCallScriptFunction = 11,
  IpcCmdVirtualizeMask = 12,
  IpcCmdIsClosing = 13,
  IpcCmdGetScriptFolder = 14,
  IpcCmdGetFileSpec = 15,
  IpcCmdListEntries = 16,
};

class IpcCommandHandler {
 public:
  explicit IpcCommandHandler(IpcCommandHost& host) : host_(host) {}

  // Called on a connection's thread, several at once. A command that fails throws; the
  // connection then ends without a reply. Unknown commands leave the reply empty.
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
