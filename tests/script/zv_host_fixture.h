// Points the script library's host at a test window, as the shell does once its window exists.
#pragma once

#include "script/zv_library.h"

namespace kestrune::testing {

inline void HostZvScriptsOn(TZVPubManager* manager, WindowHost* window_host, ui::Application& application,
                            Tfview* window) {
  TheZvHost() = ZvHost{};
  TheZvHost().manager = manager;
  TheZvHost().window_host = window_host;
  TheZvHost().application = &application;
  TheZvHost().main_window = window;
}

}  // namespace kestrune::testing
