// Points the script library's host at a test window, as the shell does once its window exists.
#pragma once

#include "script/zv_library.h"
#include "support/zv_host_publication.h"

namespace kestrune::testing {

inline void HostZvScriptsOn(TZVPubManager* manager, WindowHost* window_host, ui::Application& application,
                            Tfview* window) {
  TheZvHost() = ZvHost{};
  HostZvPublication(manager);
  TheZvHost().window_host = window_host;
  TheZvHost().application = &application;
  TheZvHost().main_window = window;
}

}  // namespace kestrune::testing
