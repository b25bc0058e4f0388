#include "script/zv_library.h"

namespace kestrune {

ZvHost& TheZvHost() {
  static ZvHost host;
  return host;
}

std::span<const ZvMethodSpec> ZvMethodTable() {
  // The rows come with the library's registration.
  return {};
}

void InstallZvLibrary(scripter::Engine& engine) {
  InstallZvRegistryMethods(engine);
  InstallZvDataMethods(engine);
  InstallZvUtilityMethods(engine);
  InstallZvFileMethods(engine);
  InstallZvPageMethods(engine);
  InstallZvScriptMethods(engine);
  InstallZvInterfaceMethods(engine);
  InstallZvDialogMethods(engine);
  InstallZvServerMethods(engine);
}

}  // namespace kestrune
