// Script URLs ("dodudizu://[unit.]Routine[|arg|arg]") as the PHP side sends them: which engine,
// which routine, which arguments, and running that call through the publication's scripts.
// The main window's own runner of script links (with its default engines) comes with the
// window; this is the form the IPC server needs until then.
#pragma once

#include <string>
#include <string_view>

#include "publication/publication_scripts.h"

namespace kestrune {

struct ScriptUrlCall {
  std::string unit;     // the compiled unit named before the first "."; empty: the main engine
  std::string routine;  // empty: nothing to run
  ScriptCallArgs args;
};

// Percent-decodes the URL and removes every "dodudizu://" (any case); keeps what comes before
// the first "/" unless the text holds "tzv://"; arguments follow the routine, each after a "|".
// Without arguments the routine gets one empty argument.
ScriptUrlCall ParseScriptUrl(std::string_view url);

// Runs the call, not forced (nothing runs when the routine does not exist). Main thread only.
void RunScriptUrl(PublicationScripts& scripts, const ScriptUrlCall& call);

}  // namespace kestrune
