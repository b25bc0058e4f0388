// The end of the desktop session as the session manager on the session bus announces it to a
// registered client: first a query (may the session end?), then the end itself. The program is
// registered while the watch lives and unregistered when it goes. Events come on the thread
// whose main context was current at creation (the main thread).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::os {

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
  // The client object the manager gave the program.
  virtual std::string ClientPath() const = 0;
};

// Registers application_id with the session manager of the session bus (bus_address in place of
// the session's when given); null without a bus or a session manager on it: nothing announces
// the session's end there, and the termination signals remain the only end.
std::unique_ptr<SessionEndWatch> WatchSessionEnd(const std::string& application_id, SessionEndEvents events,
                                                 const std::optional<std::string>& bus_address = std::nullopt);

}  // namespace kestrune::os
