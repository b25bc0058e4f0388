# Checks that every quoted #include below a source folder names a room the including room may use.
# Run as: cmake -DSOURCE_DIR=<src> -DROOMS_FILE=<rooms.cmake> -P CheckIncludes.cmake
# ROOMS_FILE (written by the configure step from the kestrune_library() calls in src/CMakeLists.txt)
# sets kestrune_rooms, the rooms lowest first, and kestrune_reachable_<room with / as _>, the
# rooms each one may include. A file's room is the longest room folder its path starts with.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR OR NOT DEFINED ROOMS_FILE)
  message(FATAL_ERROR "CheckIncludes.cmake needs -DSOURCE_DIR=<folder> and -DROOMS_FILE=<file>")
endif()
include(${ROOMS_FILE})

# Longest first, so that "platform/ui" wins over a room "platform" should one ever exist.
set(by_length ${kestrune_rooms})
list(SORT by_length COMPARE STRING ORDER DESCENDING)

# Sets <out> to the room the relative path <path> lies in, or "" when it lies in none.
function(room_of path out)
  foreach(room ${by_length})
    string(LENGTH "${room}/" prefix_length)
    string(SUBSTRING "${path}" 0 ${prefix_length} prefix)
    if(prefix STREQUAL "${room}/")
      set(${out} ${room} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Prints one fault on a line of its own and counts it.
macro(fault)
  string(CONCAT text ${ARGN})
  message(NOTICE "${text}")
  math(EXPR fault_count "${fault_count} + 1")
endmacro()

# The operating system's own headers: only the platform layers use them, everything above reaches
# the system through src/platform/os. (<csignal> and the other C++ headers are not among them.)
set(system_header_regex "^[ \t]*#[ \t]*include[ \t]*<(unistd\\.h|fcntl\\.h|signal\\.h|pthread\\.h|dirent\\.h|poll\\.h|spawn\\.h|termios\\.h|pwd\\.h|grp\\.h|netdb\\.h|dlfcn\\.h|sys/[^>]*|netinet/[^>]*|arpa/[^>]*)>")

# A source file longer than this is not one of ours; stop rather than read it.
set(max_file_bytes 4000000)
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.c)
list(SORT files)
set(fault_count 0)
set(checked 0)
foreach(file ${files})
  file(SIZE ${SOURCE_DIR}/${file} size)
  if(size GREATER max_file_bytes)
    fault("${file}: larger than ${max_file_bytes} bytes, not read")
    continue()
  endif()
  room_of(${file} room)
  if(room STREQUAL "")
    fault("${file}: lies in no room declared in src/CMakeLists.txt")
    continue()
  endif()
  # The HTTP server library belongs to its platform layer alone.
  if(NOT room STREQUAL "platform/http")
    file(STRINGS ${SOURCE_DIR}/${file} civetweb_lines REGEX "^[ \t]*#[ \t]*include[ \t]*<civetweb")
    if(civetweb_lines)
      fault("${file}: includes civetweb, which only src/platform/http may use")
    endif()
  endif()
  if(NOT room MATCHES "^platform/")
    file(STRINGS ${SOURCE_DIR}/${file} system_lines REGEX "${system_header_regex}")
    foreach(line ${system_lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*" "\\1" header "${line}")
      fault("${file}: includes <${header}>, a system header that only the platform layers may use "
        "(src/platform/os wraps the system for the rooms above)")
    endforeach()
  endif()
  string(REPLACE "/" "_" key ${room})
  set(allowed ${kestrune_reachable_${key}})
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    room_of("${included}" included_room)
    if(included_room STREQUAL "")
      fault("${file}: includes \"${included}\", which is in no room of src/ (test support and "
        "tools never go into the shell, and includes are written from src/)")
    elseif(NOT included_room IN_LIST allowed)
      list(JOIN allowed ", " allowed_text)
      fault("${file}: room ${room} includes \"${included}\" of room ${included_room}, "
        "which it does not build on (it builds on ${allowed_text})")
    endif()
    math(EXPR checked "${checked} + 1")
  endforeach()
endforeach()

if(fault_count GREATER 0)
  message(FATAL_ERROR "${fault_count} include(s) break the layering (listed above)")
endif()
list(LENGTH files file_count)
message(STATUS "${checked} includes in ${file_count} files follow the order of the rooms")
