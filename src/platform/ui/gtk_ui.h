// The GTK 3 back end of the UI layer. Needs an X server (DISPLAY); tests run it under Xvfb.
#pragma once

#include <memory>

#include "platform/ui/ui.h"

namespace kestrune::ui {

// Initialises GTK on the calling thread, which becomes the main thread. Throws Error when no
// display can be opened.
std::unique_ptr<Application> CreateGtkApplication();

}  // namespace kestrune::ui
