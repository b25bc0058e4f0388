// The WebKitGTK back end of the engine layer. Browsers go into host areas of the GTK UI back
// end; the engine posts its events through the given application's main loop.
#pragma once

#include <memory>

#include "platform/engine/engine.h"

namespace kestrune::ui {
class Application;
}

namespace kestrune::engine {

std::unique_ptr<EngineApplication> CreateWebKitEngine(ui::Application& application);

}  // namespace kestrune::engine
