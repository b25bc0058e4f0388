#include "script/zv_library.h"

namespace kestrune {

void InstallZvFileMethods(scripter::Engine&) {}

}  // namespace kestrune
