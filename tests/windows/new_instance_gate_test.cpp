// The limit on new instances, on a clock of the test's own.
#include "windows/new_instance_gate.h"

#include <gtest/gtest.h>

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

TEST(NewInstanceGateTest, OneStartPerBurstAndAFewPerMinute) {
  const NewInstanceGate::Clock::time_point t0{};
  const struct {
    std::chrono::milliseconds at;
    bool allowed;
  } steps[] = {
      {0ms, true},       // the first start
      {10ms, false},     // the same burst
      {1999ms, false},   // still within the gap after the last start
      {2000ms, true},    // the gap has passed
      {4500ms, true},    // the third this minute
      {7000ms, false},   // a fourth within the minute
      {59999ms, false},  // the first still counts
      {60000ms, true},   // the first has left the minute
      {61000ms, false},  // the burst gap after that start
      {120000ms, true},  // a quiet minute later
  };
  NewInstanceGate gate;
  for (const auto& step : steps) EXPECT_EQ(gate.Allow(t0 + step.at), step.allowed) << step.at.count() << " ms";
}

}  // namespace
}  // namespace kestrune::testing
