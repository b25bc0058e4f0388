#include "script/zv_library.h"

namespace kestrune {

void InstallZvInterfaceMethods(scripter::Engine&) {}

}  // namespace kestrune
