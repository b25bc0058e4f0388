// Desktop notifications (a title and a body) through the session's notification service.
// When there is no such service there is no centre at all, which callers treat as "nothing to show".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::os {

struct Notification {
  std::string name;  // unique per notification; kept for the shell's own bookkeeping
  std::string title;
  std::string body;
};

class NotificationCentre {
 public:
  virtual ~NotificationCentre() = default;
  // Hands the notification to the service and returns at once; failures are not reported.
  virtual void Present(const Notification& notification) = 0;
};

// Connects to org.freedesktop.Notifications on the session bus (bus_address, when given, in
// place of the session's), nullptr when no bus or no service answers. application_name is
// what the service shows as the sender.
std::unique_ptr<NotificationCentre> ConnectNotificationCentre(
    const std::string& application_name, const std::optional<std::string>& bus_address = std::nullopt);

}  // namespace kestrune::os
