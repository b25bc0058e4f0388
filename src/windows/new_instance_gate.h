// How often a page may start another instance of the program: one start for a burst of requests
// (a script's loop, one gesture's several links), and only a few in any minute, so no page can
// flood the desktop with copies of the program.
#pragma once

#include <chrono>
#include <deque>

namespace kestrune {

class NewInstanceGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kBurstGap = std::chrono::seconds(2);
  static constexpr auto kWindow = std::chrono::minutes(1);
  static constexpr size_t kMaxPerWindow = 3;

  // Whether a start asked for at `now` may go ahead; a start allowed counts from then on.
  bool Allow(Clock::time_point now);

 private:
  std::deque<Clock::time_point> starts_;
};

}  // namespace kestrune
