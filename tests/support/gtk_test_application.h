// What the UI layer's GTK tests share: one application for the whole test program (GTK takes one
// per process) and the skip for a test run without an X server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/ui/gtk_ui.h"

namespace kestrune::testing {

// Made on first use, and only where there is a display to open.
inline ui::Application& SharedGtkApplication() {
  static std::unique_ptr<ui::Application> app = [] {
    return std::getenv("DISPLAY") ? ui::CreateGtkApplication() : nullptr;
  }();
  return *app;
}

}  // namespace kestrune::testing

#define REQUIRE_DISPLAY() \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)"
