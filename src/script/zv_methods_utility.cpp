#include "script/zv_library.h"

namespace kestrune {

void InstallZvUtilityMethods(scripter::Engine&) {}

}  // namespace kestrune
