// The message port both back ends give their windows: posts through the application's queue
// and delivers only while the window is attached.
#pragma once

#include <atomic>

#include "platform/ui/ui.h"

namespace kestrune::ui {

class WindowMessagePort final : public MessagePort, public std::enable_shared_from_this<WindowMessagePort> {
 public:
  WindowMessagePort(Application& application, WindowEvents& events) : application_(application), events_(&events) {}

  bool Post(const Message& message) override {
    if (!attached_.load()) return false;
    application_.Post([self = shared_from_this(), message] {
      // Delivery and Detach both run on the main thread, so the target cannot vanish mid-call.
      if (self->attached_.load()) self->events_->OnMessage(message);
    });
    return true;
  }
  // Called on the main thread when the window goes; later and queued messages are dropped.
  void Detach() { attached_.store(false); }

 private:
  Application& application_;
  WindowEvents* events_;
  std::atomic<bool> attached_{true};
};

}  // namespace kestrune::ui
