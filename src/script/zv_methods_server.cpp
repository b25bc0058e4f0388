#include "script/zv_library.h"

namespace kestrune {

void InstallZvServerMethods(scripter::Engine&) {}

}  // namespace kestrune
