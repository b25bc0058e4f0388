// Running script URLs through the publication's scripts.
#include "ipc/script_url_call.h"

namespace kestrune {

void RunScriptUrl(PublicationScripts& scripts, const ScriptUrlCall& call) {
  if (call.routine.empty()) return;
  if (call.unit.empty())
    scripts.CallProc(ScriptUnit::kMain, call.routine, call.args, false);
  else
    scripts.CallProcInUnit(call.unit, call.routine, call.args);
}

}  // namespace kestrune
