// Script URLs ("dodudizu://[unit.]Routine[|arg|arg]"): which compiled unit, which routine and
// which arguments a script link or a script command line names. Pure text work; the main window
// and the IPC server run the call.
#pragma once

#include <string>
#include <string_view>

#include "publication/publication_scripts.h"

namespace kestrune {

inline constexpr std::string_view kScriptUrlScheme = "dodudizu://";

struct ScriptUrlCall {
  std::string unit;     // the compiled unit named before the first "."; empty: the caller's default
  std::string routine;  // empty: nothing to run
  ScriptCallArgs args;
  // The arguments came from a call line ("Routine|a|b"); otherwise the caller's own apply.
  bool call_line = false;
};

// Percent-decodes the URL and removes every "dodudizu://" (any case); keeps what comes before
// the first "/" unless the text holds "tzv://" (browsers add a trailing "/" to such links);
// arguments follow the routine, each after a "|". Without arguments the routine gets one empty
// argument. Text longer than kMaxScriptUrlLength gives an empty call.
ScriptUrlCall ParseScriptUrl(std::string_view url);

inline constexpr size_t kMaxScriptUrlLength = 64 * 1024;

}  // namespace kestrune
