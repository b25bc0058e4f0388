#include "script/zv_library.h"

namespace kestrune {

void InstallZvScriptMethods(scripter::Engine&) {}

}  // namespace kestrune
