// StartHTTPServer and StopHTTPServer: the local web server, when the publication allows it.
#include "platform/ui/ui.h"
#include "publication/pub_manager.h"
#include "publication/settings_reader.h"
#include "script/zv_library.h"
#include "server/local_server.h"

namespace kestrune {
namespace {

using scripter::Args;
using scripter::CallContext;
using scripter::Variant;

bool ServingAllowed(const TZVPubManager& manager) { return manager.Settings().local_server_allowed; }

}  // namespace

void InstallZvServerMethods(scripter::Engine& engine) {
  engine.AddFunction("StartHTTPServer", 1, 1, [](CallContext&, Args& args) -> Variant {
    ZvHost& host = TheZvHost();
    if (!host.manager || !ServingAllowed(*host.manager) || LocalServerActive()) return Variant(false);
    try {
      return Variant(StartLocalServer(*host.manager, args[0].ToInt32()));
    } catch (const std::exception& error) {
      // Script calls run on the main thread, where the box is shown.
      if (host.application)
        host.application->ShowMessageBox(
            {error.what(), host.manager->ApplicationTitle(), ui::MessageKind::kWarning, ui::MessageButtons::kOk});
      else
        host.manager->WriteDebugLog(std::string("StartHTTPServer: ") + error.what());
      return Variant(false);
    }
  });
  engine.AddFunction("StopHTTPServer", 0, 0, [](CallContext&, Args&) -> Variant {
    ZvHost& host = TheZvHost();
    if (host.manager && ServingAllowed(*host.manager) && LocalServerActive()) StopLocalServer();
    return Variant();
  });
}

}  // namespace kestrune
