// Naming the IPC server after a fresh GUID.
#include "php/ipc_server_name.h"

#include "platform/os/system/random.h"

namespace kestrune {

std::string NewIpcServerName() {
  // The GUID's text form without its braces.
  const std::string guid = os::Guid::New().ToString();
  return "KVRShared" + guid.substr(1, 36);
}

}  // namespace kestrune
