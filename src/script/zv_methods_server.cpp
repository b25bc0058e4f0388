// StartHTTPServer and StopHTTPServer: the local web server, when the publication allows it.
#include "platform/ui/ui.h"
#include "publication/settings_reader.h"
#include "script/script_publication.h"
#include "script/zv_library.h"
#include "server/local_server.h"

namespace kestrune {
namespace {

using scripter::Args;
using scripter::CallContext;
using scripter::Variant;

// Reads the publication setting that decides whether either method may act.
bool ServingAllowed(const ScriptPublication& publication) { return publication.Settings().local_server_allowed; }

}  // namespace

void InstallZvServerMethods(scripter::Engine& engine) {
  // Takes exactly one argument, the port. Returns false without trying when there is no
  // publication, serving is not allowed, or a server is already running.
  engine.AddFunction("StartHTTPServer", 1, 1, [](CallContext&, Args& args) -> Variant {
    ZvHost& host = TheZvHost();
    if (!host.publication || !ServingAllowed(*host.publication) || LocalServerActive()) return Variant(false);
    try {
      // On success the script gets StartLocalServer's answer. A thrown error is shown in a warning
      // box when an application exists, otherwise written to the debug log, and the script gets
      // false.
      return Variant(host.publication->StartLocalServer(args[0].ToInt32()));
    } catch (const std::exception& error) {
      // Script calls run on the main thread, where the box is shown.
      if (host.application)
        host.application->ShowMessageBox(
            {error.what(), host.publication->ApplicationTitle(), ui::MessageKind::kWarning, ui::MessageButtons::kOk});
      else
        host.publication->WriteDebugLog(std::string("StartHTTPServer: ") + error.what());
      return Variant(false);
    }
  });
  engine.AddFunction("StopHTTPServer", 0, 0, [](CallContext&, Args&) -> Variant {
    ZvHost& host = TheZvHost();
    // Stops only when serving is allowed and a server is running, so a second call does nothing.
    if (host.publication && ServingAllowed(*host.publication) && LocalServerActive()) StopLocalServer();
    return Variant();
  });
}

}  // namespace kestrune
