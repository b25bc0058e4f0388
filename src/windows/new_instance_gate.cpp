/*
 * Forgets starts a minute old, refuses one under two seconds after the last or past three, and
 * records each allowed start.
 */
#include "windows/new_instance_gate.h"

namespace kestrune {

bool NewInstanceGate::Allow(Clock::time_point now) {
  while (!starts_.empty() && now - starts_.front() >= kWindow) starts_.pop_front();
  if (!starts_.empty() && now - starts_.back() < kBurstGap) return false;
  if (starts_.size() >= kMaxPerWindow) return false;
  starts_.push_back(now);
  return true;
}

}  // namespace kestrune
