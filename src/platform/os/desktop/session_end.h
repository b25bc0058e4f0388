// The end of the desktop session as the session manager announces it to a registered client
// (over the session bus, or over the X session management protocol): first a query (may the
// session end?), then the end itself. The program is registered while the watch lives and leaves
// the session when it goes. Events come on the thread whose main context was current at creation
// (the main thread).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::os {

// The watch answers the manager after an event has run: an event must not destroy its watch.
struct SessionEndEvents {
  // The session is about to end; the manager is told "yes, it may" once this has run.
  std::function<void()> query_end;
  // The session ends now (or the manager asks the program to stop): close without asking.
  std::function<void()> end;
  // The end announced by the query is called off (another program or the person kept the session).
  std::function<void()> cancelled;
};

class SessionEndWatch {
 public:
  virtual ~SessionEndWatch() = default;
  // The client the manager made of the program (its object path on the bus, its XSMP client id).
  virtual std::string ClientPath() const = 0;
};

// Registers application_id with the session manager of the session bus (bus_address in place of
// the session's when given); null without a bus or a session manager on it: nothing announces
// the session's end there, and the termination signals remain the only end.
std::unique_ptr<SessionEndWatch> WatchSessionEnd(const std::string& application_id, SessionEndEvents events,
                                                 const std::optional<std::string>& bus_address = std::nullopt);

// Registers with the X session manager at manager_address (SESSION_MANAGER when not given): a
// SaveYourself announcing the shutdown is the query (answered once it has run), Die the end and
// ShutdownCancelled the call-off. Null without an address, when the manager cannot be reached or
// does not answer within 2 s, or while another such watch is open in the process.
std::unique_ptr<SessionEndWatch> WatchXsmpSessionEnd(SessionEndEvents events,
                                                     const std::optional<std::string>& manager_address = std::nullopt);

// The desktop's own: the session bus's manager where there is one (a desktop that has both
// would otherwise announce its end twice), else the X session manager; null without either.
std::unique_ptr<SessionEndWatch> WatchDesktopSessionEnd(const std::string& application_id,
                                                        const SessionEndEvents& events);

}  // namespace kestrune::os
