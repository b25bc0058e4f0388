# Helpers that turn a source folder into a library and a test folder into a test program,
# so that adding a file never needs a build-file edit.

# kestrune_library(<folder> [DEPS <targets>...])
# Builds every .cpp below src/<folder> into the library kestrune_<folder with / as _>.
# A folder with its own CMakeLists.txt declares its target itself (same name).
function(kestrune_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" name "kestrune_${folder}")
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${folder})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    if(sources)
      add_library(${name} STATIC ${sources})
      target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
      target_link_libraries(${name} PUBLIC kestrune_deps ${ARG_DEPS})
    else()
      add_library(${name} INTERFACE)
      target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
      target_link_libraries(${name} INTERFACE kestrune_deps ${ARG_DEPS})
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_LIBRARIES ${name})
endfunction()

# kestrune_test_folder(<folder> [LABELS <labels>...])
# Builds every .cpp below tests/<folder> into one GoogleTest program and registers its tests.
function(kestrune_test_folder folder)
  cmake_parse_arguments(ARG "SERIAL" "" "LABELS" ${ARGN})
  string(REPLACE "/" "_" name "${folder}_tests")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  get_property(libs GLOBAL PROPERTY KESTRUNE_LIBRARIES)
  get_property(tool_libs GLOBAL PROPERTY KESTRUNE_TOOL_LIBRARIES)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tools ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${tool_libs} ${libs} kestrune_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KESTRUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(labels ${folder} ${ARG_LABELS})
  # End-to-end tests (real windows, engine processes) and SERIAL folders run one at a time: on
  # a small machine they starve each other past their waits, or take each other's input.
  set(serial FALSE)
  if(ARG_SERIAL OR "e2e" IN_LIST ARG_LABELS)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" RUN_SERIAL ${serial})
endfunction()

# kestrune_tool_library(<name> <sources>...): a library of the test-side tools, linked into every test program.
function(kestrune_tool_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tools)
  get_property(libs GLOBAL PROPERTY KESTRUNE_LIBRARIES)
  target_link_libraries(${name} PUBLIC ${libs})
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_TOOL_LIBRARIES ${name})
endfunction()
