#include "script/zv_library.h"

namespace kestrune {

void InstallZvDialogMethods(scripter::Engine&) {}

}  // namespace kestrune
