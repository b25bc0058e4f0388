#include "script/zv_library.h"

namespace kestrune {

void InstallZvPageMethods(scripter::Engine&) {}

}  // namespace kestrune
