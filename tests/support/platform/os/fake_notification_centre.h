// A notification centre that records what it is asked to present.
#pragma once

#include <vector>

#include "platform/os/desktop/notifications.h"

namespace kestrune::os {

class FakeNotificationCentre final : public NotificationCentre {
 public:
  void Present(const Notification& notification) override { presented.push_back(notification); }
  std::vector<Notification> presented;
};

}  // namespace kestrune::os
