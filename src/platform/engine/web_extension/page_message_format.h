// The parameters of every page message between the web process and the shell, both ways:
// (t s av) = the request's id (0: none), the sending frame's document address as the web
// process reports it (empty from the shell), and the message's list of strings, 32-bit integers
// and booleans. A reply carries the id of the request it answers.
#pragma once

namespace kestrune::engine {

inline constexpr const char* kPageMessageVariantType = "(tsav)";
// Bounds on what either side accepts: list items, and the bytes of all its strings together.
inline constexpr unsigned kPageMessageMaxItems = 16;
inline constexpr unsigned long kPageMessageMaxTextBytes = 64ul * 1024 * 1024;

}  // namespace kestrune::engine
