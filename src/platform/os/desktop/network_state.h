// The system's report of a network connection (the desktop's network monitor).
#pragma once

namespace kestrune::os {

// True when the system reports a usable network (a default route, of any kind).
bool IsNetworkAvailable();

}  // namespace kestrune::os
