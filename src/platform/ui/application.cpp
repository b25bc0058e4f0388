// The back-end-neutral half of the application: where errors of posted work and ticks go.
#include <iostream>

#include "platform/ui/ui.h"

namespace kestrune::ui {

void Application::SetErrorHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(error_mutex_);
  error_handler_ = std::move(handler);
}

void Application::ReportError(const std::string& message) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(error_mutex_);
    handler = error_handler_;
  }
  if (handler) {
    handler(message);
  } else {
    std::cerr << "kestrune: " << message << '\n';
  }
}

}  // namespace kestrune::ui
