// The publication's local web server: started by a script on a port of its choice, stopped by a
// script or when the program ends. One server at a time. Main thread only: Start checks it, Stop
// and LocalServerActive have no main thread at hand and rely on their callers (the scripts and
// the program's end).
#pragma once

namespace kestrune {

class TZVPubManager;

// Starts the server on 127.0.0.1:port over the manager's site archive, FastCGI pool and router.
// Throws Error when it cannot listen (a port in use) or the package is not open.
bool StartLocalServer(TZVPubManager& manager, int port);
// Stops the server, waiting for the requests it is serving; nothing when none runs.
void StopLocalServer();
bool LocalServerActive();

}  // namespace kestrune
