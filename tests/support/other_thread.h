// Runs a call on a thread of its own and tells whether it was refused with an Error: for the
// checks of work that belongs to one thread.
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

namespace kestrune::testing {

inline bool RefusedOnAnotherThread(const std::function<void()>& call) {
  bool refused = false;
  std::thread([&] {
    try {
      call();
    } catch (const Error&) {
      refused = true;
    }
  }).join();
  return refused;
}

}  // namespace kestrune::testing
