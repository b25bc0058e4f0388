#include "script/zv_library.h"

namespace kestrune {

void InstallZvRegistryMethods(scripter::Engine&) {}

}  // namespace kestrune
