#include "script/zv_library.h"

namespace kestrune {

void InstallZvDataMethods(scripter::Engine&) {}

}  // namespace kestrune
