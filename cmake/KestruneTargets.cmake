# Helpers that turn a source folder into a library and a test folder into a test program,
# so that adding a file never needs a build-file edit.

# kestrune_library(<folder> [DEPS <targets>...])
# Builds every .cpp below src/<folder> into the library kestrune_<folder with / as _>, linked to
# the rooms in DEPS. A folder with its own CMakeLists.txt declares its target itself (same name)
# with what only it needs (a toolkit, PRIVATE); the rooms it builds on still come from DEPS here.
# The order of the calls is the order of the rooms: DEPS may name only rooms declared before, and
# what a room's code may include is derived from these lists (cmake/KestruneLayering.cmake).
function(kestrune_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" name "kestrune_${folder}")
  get_property(declared GLOBAL PROPERTY KESTRUNE_LIBRARIES)
  set(reachable ${folder})
  foreach(dep ${ARG_DEPS})
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "kestrune_library(${folder}): ${dep} is not a room declared before it; "
        "a room may only build on rooms below it")
    endif()
    get_property(dep_reachable GLOBAL PROPERTY KESTRUNE_REACHABLE_${dep})
    list(APPEND reachable ${dep_reachable})
  endforeach()
  list(REMOVE_DUPLICATES reachable)

  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${folder})
    if(NOT TARGET ${name})
      message(FATAL_ERROR "${folder}/CMakeLists.txt must declare the target ${name}")
    endif()
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    if(sources)
      add_library(${name} STATIC ${sources})
    else()
      add_library(${name} INTERFACE)
    endif()
  endif()
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE kestrune_deps ${ARG_DEPS})
  else()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC kestrune_deps ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_LIBRARIES ${name})
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_ROOMS ${folder})
  set_property(GLOBAL PROPERTY KESTRUNE_ROOM_TARGET_${folder} ${name})
  # The rooms this one may include: itself and everything its DEPS reach.
  set_property(GLOBAL PROPERTY KESTRUNE_REACHABLE_${name} ${reachable})
endfunction()

# kestrune_test_folder(<folder> [SERIAL] [LABELS <labels>...] DEPS <targets>...)
# Builds every .cpp below tests/<folder> into one GoogleTest program linked to DEPS (the room
# under test and the tools, fakes or toolkits its tests use) and registers its tests.
function(kestrune_test_folder folder)
  cmake_parse_arguments(ARG "SERIAL" "" "LABELS;DEPS" ${ARGN})
  string(REPLACE "/" "_" name "${folder}_tests")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_DEPS)
    message(FATAL_ERROR "kestrune_test_folder(${folder}) needs DEPS: the room it tests")
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tools ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KESTRUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # One label a test: the discovered tests' properties are written out as one flat list, where a
  # second label would take RUN_SERIAL's place. A folder given a label (e2e) is known by it alone.
  set(labels ${folder})
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  list(LENGTH labels label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "test folder ${folder}: one label at most, not ${labels}")
  endif()
  # End-to-end tests (real windows, engine processes) and SERIAL folders run one at a time: on
  # a small machine they starve each other past their waits, or take each other's input.
  set(serial FALSE)
  if(ARG_SERIAL OR "e2e" IN_LIST ARG_LABELS)
    set(serial TRUE)
  endif()
  # A test that hangs (a modal dialog nobody answered) fails after five minutes instead of
  # holding the run until CI's own limit.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${labels}" RUN_SERIAL ${serial})
endfunction()

# kestrune_tool_library(<name> <sources>... DEPS <targets>...): a library of the test-side
# tools, linked by the tools' commands and by the test programs that name it.
function(kestrune_tool_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tools)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_TOOL_LIBRARIES ${name})
endfunction()
