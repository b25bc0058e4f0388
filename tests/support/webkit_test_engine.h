// The GTK application and the WebKit engine of an end-to-end test, made as the shell makes them
// but for the engine's own files (the web extension), which come from the build tree.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/engine/engine_settings.h"
#include "platform/engine/webkit_engine.h"
#include "platform/ui/gtk_ui.h"
#include "support/webkit_test_engine.h"

namespace kestrune::test {

inline std::unique_ptr<ui::Application> CreateTestApplication() {
  // Xvfb has no GL: the engine draws without compositing unless the caller asks otherwise.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  return ui::CreateGtkApplication();
}

// Starts engine once its schemes and internal host are registered.
inline void StartTestEngine(engine::EngineApplication& engine, engine::EngineSettings settings = {}) {
  settings.engine_files_folder = std::string(KESTRUNE_BINARY_DIR) + "/engine-files";
  engine.Start(settings);
}

}  // namespace kestrune::test
