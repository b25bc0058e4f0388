// Running a script URL ("dodudizu://[unit.]Routine[|arg|arg]") that the PHP side sends while no
// main window exists to run it with its default scripts.
#pragma once

#include "publication/publication_scripts.h"
#include "publication/script_url.h"

namespace kestrune {

// Runs the call, not forced (nothing runs when the routine does not exist); without a unit, in
// the main engine. Main thread only.
void RunScriptUrl(PublicationScripts& scripts, const ScriptUrlCall& call);

}  // namespace kestrune
