# The layering as a build fact: only the platform layers that wrap a toolkit can reach its
# headers (checked by every build), and a room includes only the rooms it builds on (a test).

# The toolkit headers, the imported target that provides each, and the layers allowed to see it
# (GTK brings GLib and GIO with it; WebKit brings GTK).
set(kestrune_toolkit_headers gtk/gtk.h webkit2/webkit2.h libsoup/soup.h gio/gio.h glib.h)
set(kestrune_toolkit_target_gtk/gtk.h PkgConfig::GTK3)
set(kestrune_toolkit_target_webkit2/webkit2.h PkgConfig::WEBKIT)
set(kestrune_toolkit_target_libsoup/soup.h PkgConfig::SOUP3)
set(kestrune_toolkit_target_gio/gio.h PkgConfig::GIO)
set(kestrune_toolkit_target_glib.h PkgConfig::GIO)
set(kestrune_toolkit_users_gtk/gtk.h platform/ui platform/engine)
set(kestrune_toolkit_users_webkit2/webkit2.h platform/engine)
set(kestrune_toolkit_users_libsoup/soup.h platform/engine)
set(kestrune_toolkit_users_gio/gio.h platform/os platform/ui platform/engine)
set(kestrune_toolkit_users_glib.h platform/os platform/ui platform/engine)

# kestrune_toolkit_probes(): for every room, one tiny object built with exactly the flags the
# room's code gets, which stops the build if a toolkit header it must not use is reachable. A
# control per toolkit, built with the toolkit's own flags, proves the header exists at all, so
# that a header the probes cannot find always means the room cannot see it.
function(kestrune_toolkit_probes)
  set(work ${PROJECT_BINARY_DIR}/layering)
  set(targets "")
  foreach(header ${kestrune_toolkit_headers})
    list(APPEND targets ${kestrune_toolkit_target_${header}})
  endforeach()
  list(REMOVE_DUPLICATES targets)
  foreach(target ${targets})
    string(MAKE_C_IDENTIFIER ${target} slug)
    set(text "// Written by the configure step: ${target} must provide its headers.\n")
    foreach(header ${kestrune_toolkit_headers})
      if(kestrune_toolkit_target_${header} STREQUAL target)
        string(APPEND text "#if !__has_include(<${header}>)\n"
          "#error \"${target} does not provide <${header}>: the toolkit probes would prove nothing\"\n#endif\n")
      endif()
    endforeach()
    file(CONFIGURE OUTPUT ${work}/control_${slug}.cpp CONTENT "${text}")
    add_library(kestrune_toolkit_control_${slug} OBJECT ${work}/control_${slug}.cpp)
    target_link_libraries(kestrune_toolkit_control_${slug} PRIVATE ${target})
  endforeach()

  get_property(rooms GLOBAL PROPERTY KESTRUNE_ROOMS)
  foreach(room ${rooms})
    get_property(target GLOBAL PROPERTY KESTRUNE_ROOM_TARGET_${room})
    string(MAKE_C_IDENTIFIER ${room} slug)
    set(text "// Written by the configure step: what room ${room} must not reach.\n")
    set(denied FALSE)
    foreach(header ${kestrune_toolkit_headers})
      if(NOT room IN_LIST kestrune_toolkit_users_${header})
        string(APPEND text "#if __has_include(<${header}>)\n"
          "#error \"room ${room} can include <${header}>: a platform layer passes its toolkit on (link it PRIVATE)\"\n#endif\n")
        set(denied TRUE)
      endif()
    endforeach()
    if(denied)
      file(CONFIGURE OUTPUT ${work}/probe_${slug}.cpp CONTENT "${text}")
      add_library(kestrune_toolkit_probe_${slug} OBJECT ${work}/probe_${slug}.cpp)
      target_link_libraries(kestrune_toolkit_probe_${slug} PRIVATE ${target})
    endif()
  endforeach()
endfunction()

# kestrune_layering_tests(): registers layering.includes (every quoted include in src/ names a
# room the including room builds on, and the conventions cmake/CheckIncludes.cmake checks hold)
# and layering.include_check_catches (the check sees faults).
function(kestrune_layering_tests)
  set(work ${PROJECT_BINARY_DIR}/layering)
  get_property(rooms GLOBAL PROPERTY KESTRUNE_ROOMS)

  # What each room may include, from the kestrune_library() calls.
  set(text "# Written by the configure step from src/CMakeLists.txt.\nset(kestrune_rooms \"${rooms}\")\n")
  foreach(room ${rooms})
    get_property(target GLOBAL PROPERTY KESTRUNE_ROOM_TARGET_${room})
    get_property(reachable GLOBAL PROPERTY KESTRUNE_REACHABLE_${target})
    string(REPLACE "/" "_" key ${room})
    string(APPEND text "set(kestrune_reachable_${key} \"${reachable}\")\n")
  endforeach()
  file(CONFIGURE OUTPUT ${work}/rooms.cmake CONTENT "${text}" @ONLY)
  add_test(NAME layering.includes COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src
    -DROOMS_FILE=${work}/rooms.cmake -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake)

  # A small tree with a low room including a high one, product code including test support, a
  # subsystem including a system header (which the os layer beside it may), a subsystem making a
  # thread of its own (which the os layer may), a hand-written undo beside a catch that is none,
  # and a room including a header barred to it.
  set(bad ${work}/bad_tree)
  file(CONFIGURE OUTPUT ${bad}/base/low.h CONTENT "#pragma once\n#include \"base/low_too.h\"\n#include \"app/main_routine.h\"\n")
  file(CONFIGURE OUTPUT ${bad}/base/low_too.h CONTENT "#pragma once\n")
  file(CONFIGURE OUTPUT ${bad}/app/high.cpp CONTENT "#include \"support/platform/ui/fake_ui.h\"\n#include \"base/low.h\"\n")
  file(CONFIGURE OUTPUT ${bad}/script/system.cpp CONTENT "#include <vector>\n  #  include <sys/stat.h>\n#include <csignal>\n")
  file(CONFIGURE OUTPUT ${bad}/platform/os/system.cpp CONTENT "#include <unistd.h>\n#include <sys/stat.h>\nstd::jthread waiter;\n")
  file(CONFIGURE OUTPUT ${bad}/ipc/worker.cpp CONTENT
    "#include <thread>\n// one std::thread per request was too many\nstd::thread::id owner;\nvoid Go() { std::thread([] {}).detach(); }\nvoid Undo() { try { Go(); } catch (...) { owner = std::thread::id(); throw; } }\n")
  file(CONFIGURE OUTPUT ${bad}/script/undo.cpp CONTENT
    "void Set() {\n  try {\n    Do();\n  } catch (...) {\n    Undo();\n    throw;\n  }\n}\nbool Quiet() {\n  try { Do(); } catch (...) { Log(); return false; }\n  return true;\n}\n")
  file(CONFIGURE OUTPUT ${bad}/windows/window.cpp CONTENT
    "#include \"publication/publication_settings.h\"\n#include \"publication/pub_manager.h\"\n")
  add_test(NAME layering.include_check_catches COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${bad}
    -DROOMS_FILE=${work}/rooms.cmake -Dkestrune_forbidden_headers_windows=publication/pub_manager.h
    -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake)
  set_tests_properties(layering.include_check_catches PROPERTIES PASS_REGULAR_EXPRESSION
    "app/high.cpp: includes \"support/platform/ui/fake_ui.h\", which is in no room.*base/low.h: room base includes \"app/main_routine.h\" of room app.*ipc/worker.cpp:4: makes a thread of its own.*ipc/worker.cpp:5: a hand-written undo.*script/system.cpp: includes <sys/stat.h>, a system header that only the platform layers may use.*script/undo.cpp:4: a hand-written undo.*windows/window.cpp: room windows includes \"publication/pub_manager.h\", which it must not.*7 fault\\(s\\) against the layering")
  set_tests_properties(layering.includes layering.include_check_catches PROPERTIES LABELS layering)
endfunction()
