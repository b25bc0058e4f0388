// Which session manager the program registers with.
#include "platform/os/desktop/session_end.h"

namespace kestrune::os {

std::unique_ptr<SessionEndWatch> WatchDesktopSessionEnd(const std::string& application_id,
                                                        const SessionEndEvents& events) {
  if (auto watch = WatchSessionEnd(application_id, events)) return watch;
  return WatchXsmpSessionEnd(events);
}

}  // namespace kestrune::os
