// Waits for something a test can only observe from outside (a count another thread moves, a
// process that ends, a file or a window that appears) by asking again until it holds. The limit
// is only there so that a fault fails the test instead of hanging it: it is never what a test
// waits for, so it is generous. A check that costs a process of its own (xdotool, pdfinfo) is
// asked less often.
#pragma once

#include <chrono>
#include <thread>

namespace kestrune::testing {

inline constexpr std::chrono::seconds kWaitLimit{60};

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::steady_clock::duration limit = kWaitLimit,
               std::chrono::steady_clock::duration every = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace kestrune::testing
