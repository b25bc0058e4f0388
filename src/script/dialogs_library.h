// The standard dialogs library "Dialogs" as the shell gives it to scripts that use it:
// ShowMessage shows the message with the information icon and an empty title, modal to the
// main window and centred on it while there is one, and returns when it is closed.
#pragma once

#include "platform/scripter/engine.h"

namespace kestrune {

void InstallDialogsLibrary(scripter::Engine& engine);

}  // namespace kestrune
