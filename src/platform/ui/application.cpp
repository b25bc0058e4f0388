// The back-end-neutral half of the application: waiting for the main thread, error reports.
#include <future>
#include <iostream>

#include "base/error.h"
#include "platform/ui/ui.h"

namespace kestrune::ui {

void Application::CallOnMainAndWait(std::function<void()> work) {
  if (IsMainThread()) {
    work();
    return;
  }
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> done = promise->get_future();
  // Only the posted work holds the promise: when the loop drops the work unrun, the promise
  // goes with it and the wait below ends with broken_promise.
  Post([promise = std::move(promise), work = std::move(work)] {
    try {
      work();
      promise->set_value();
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    done.get();
  } catch (const std::future_error&) {
    throw Error("The main thread ended before it ran the requested work.");
  }
}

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
