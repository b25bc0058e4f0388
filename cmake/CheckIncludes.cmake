# Checks that every quoted #include below a source folder names a room the including room may use,
# and the conventions of docs/conventions.md that a text search can check: no system header, no
# civetweb and no thread of its own outside the layers allowed them, no header a room is barred
# from, no hand-written catch-and-rethrow undo.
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
  string(CONCAT fault_text ${ARGN})
  message(NOTICE "${fault_text}")
  math(EXPR fault_count "${fault_count} + 1")
endmacro()

# The operating system's own headers: only the platform layers use them, everything above reaches
# the system through src/platform/os. (<csignal> and the other C++ headers are not among them.)
set(system_header_regex "^[ \t]*#[ \t]*include[ \t]*<(unistd\\.h|fcntl\\.h|signal\\.h|pthread\\.h|dirent\\.h|poll\\.h|spawn\\.h|termios\\.h|pwd\\.h|grp\\.h|netdb\\.h|dlfcn\\.h|sys/[^>]*|netinet/[^>]*|arpa/[^>]*)>")

# Headers a room must not include although it builds on their room, by room (with / as _): the
# room reaches that part through a narrower view. A -D on the command line replaces a list (the
# test of this check does so).
# windows: the main window, the popups and the dialogs reach the publication through their
# WindowHost view; script: the script library through ScriptPublication.
if(NOT DEFINED kestrune_forbidden_headers_windows)
  set(kestrune_forbidden_headers_windows "publication/pub_manager.h")
endif()
if(NOT DEFINED kestrune_forbidden_headers_script)
  set(kestrune_forbidden_headers_script "publication/pub_manager.h")
endif()

# The text rules below search a file's whole text, in which every ";" stands as <semicolon>
# (CMake would split its strings there) and which begins with a line break, so that a pattern
# can start at the line break before its line.
set(space "[ \t\r\n]*")

# Threads of their own: the platform layers and base may make them; a subsystem gives its
# background work to a WorkerPool (base/worker_pool.h). A std::thread or std::jthread as a type
# (std::thread::id and std::this_thread are no thread) or a std::async, on a line that is no
# comment.
set(thread_regex "\n[ \t]*([^ \t\n/*][^\n]*)?std::(j?thread[^:_a-zA-Z0-9]|async[ \t]*\\()")
# The files of the subsystems that may, each for the reason given:
# - ipc/ipc_server.h, ipc/ipc_server.cpp: the listener blocks in accept, and each connection's
#   thread blocks on its peer for as long as the connection lasts (a thread per connection, not
#   per task; docs/architecture.md, Threads).
set(thread_allowed_files ipc/ipc_server.h ipc/ipc_server.cpp)

# A hand-written undo on failure: a catch (...) block without braces inside that ends in a bare
# "throw;" (OnFailure in base/scope_guard.h does that). A block with braces inside is not seen.
set(catch_rethrow_regex "catch${space}\\(${space}\\.\\.\\.${space}\\)${space}{[^{}]*throw${space}<semicolon>${space}}")
# The files that may, each for the reason given:
# - platform/scripter/nodes.cpp: the script language's try ... finally runs the finally branch
#   and passes the exception on; that branch is script code, which may throw itself, so it cannot
#   run inside a guard's destructor.
set(catch_rethrow_allowed_files platform/scripter/nodes.cpp)

# Sets <out> to the lines of <text> (as the rules above prepare it, so numbered from 1 as the
# file's) on which the matches of <regex> begin, one per match.
function(lines_matching text regex out)
  set(lines "")
  set(rest "${text}")
  set(lines_before 0)
  while(TRUE)
    string(REGEX MATCH "${regex}" found "${rest}")
    if(found STREQUAL "")
      break()
    endif()
    string(FIND "${rest}" "${found}" at)
    string(SUBSTRING "${rest}" 0 ${at} before)
    string(REGEX MATCHALL "\n" newlines "${before}")
    list(LENGTH newlines count)
    math(EXPR line "${lines_before} + ${count}")
    string(REGEX MATCHALL "\n" newlines_in_match "${found}")
    list(LENGTH newlines_in_match count_in_match)
    math(EXPR lines_before "${line} + ${count_in_match}")
    if(found MATCHES "^\n")
      math(EXPR line "${line} + 1")
    endif()
    list(APPEND lines ${line})
    string(LENGTH "${found}" found_length)
    math(EXPR after "${at} + ${found_length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endwhile()
  set(${out} ${lines} PARENT_SCOPE)
endfunction()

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
  file(READ ${SOURCE_DIR}/${file} source_text)
  string(REPLACE ";" "<semicolon>" source_text "\n${source_text}")
  if(NOT room MATCHES "^(platform/|base$)" AND NOT file IN_LIST thread_allowed_files)
    lines_matching("${source_text}" "${thread_regex}" thread_lines)
    foreach(line ${thread_lines})
      fault("${file}:${line}: makes a thread of its own: a subsystem gives background work to a "
        "WorkerPool (base/worker_pool.h), or cmake/CheckIncludes.cmake allows the file one with its reason")
    endforeach()
  endif()
  if(NOT file IN_LIST catch_rethrow_allowed_files)
    lines_matching("${source_text}" "${catch_rethrow_regex}" catch_lines)
    foreach(line ${catch_lines})
      fault("${file}:${line}: a hand-written undo, a catch (...) block ending in a bare rethrow: undo "
        "on failure with OnFailure (base/scope_guard.h)")
    endforeach()
  endif()
  string(REPLACE "/" "_" key ${room})
  set(allowed ${kestrune_reachable_${key}})
  set(forbidden ${kestrune_forbidden_headers_${key}})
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
    elseif(included IN_LIST forbidden)
      fault("${file}: room ${room} includes \"${included}\", which it must not: it reaches that part "
        "through its own view (kestrune_forbidden_headers_${key} in cmake/CheckIncludes.cmake)")
    endif()
    math(EXPR checked "${checked} + 1")
  endforeach()
endforeach()

if(fault_count GREATER 0)
  message(FATAL_ERROR "${fault_count} fault(s) against the layering and the conventions (listed above)")
endif()
list(LENGTH files file_count)
message(STATUS "${checked} includes in ${file_count} files follow the order of the rooms; no fault against "
  "the conventions checked here")
